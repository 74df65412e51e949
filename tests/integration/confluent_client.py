"""A producer and a consumer-group application on confluent-kafka (Debian's
python3-confluent-kafka) with the plug-in loaded through
plugin.library.paths. Prints one line: produced and consumed counts and bytes.

usage: confluent_client.py BOOTSTRAP PLUGIN DATA_TOPIC MON_TOPIC CLIENT_PREFIX COUNT
"""
import sys
import time

from confluent_kafka import Consumer, Producer


def run(bootstrap, plugin, topic, mon, prefix, count, extra=None):
    """Produces count messages, then consumes them in a group; gives back
    (delivered, delivered bytes, consumed, consumed bytes)."""
    common = {
        "bootstrap.servers": bootstrap,
        "plugin.library.paths": plugin,
        "tessarine.telvane.topic": mon,
        "tessarine.telvane.publishms": "200",
    }
    common.update(extra or {})

    delivered = {"n": 0, "bytes": 0}

    def on_delivery(err, msg):
        if err is None:
            delivered["n"] += 1
            delivered["bytes"] += len(msg.value() or b"") + len(msg.key() or b"")

    producer = Producer(dict(common, **{"client.id": prefix + "-producer"}))
    for i in range(count):
        producer.produce(topic, key=b"k%d" % i, value=b"v" * (i % 50), partition=i % 2,
                         on_delivery=on_delivery)
        producer.poll(0)
    producer.flush(30)
    time.sleep(0.5)
    del producer

    consumer = Consumer(dict(common, **{
        "client.id": prefix + "-consumer",
        "group.id": prefix + "-group",
        "auto.offset.reset": "earliest",
    }))
    consumer.subscribe([topic])
    consumed, consumed_bytes = 0, 0
    deadline = time.monotonic() + 30
    while consumed < count and time.monotonic() < deadline:
        msg = consumer.poll(0.2)
        if msg is None or msg.error():
            continue
        consumed += 1
        consumed_bytes += len(msg.value() or b"") + len(msg.key() or b"")
    end = time.monotonic() + 0.5
    while time.monotonic() < end:
        consumer.poll(0.1)
    consumer.close()
    return delivered["n"], delivered["bytes"], consumed, consumed_bytes


def main():
    bootstrap, plugin, topic, mon, prefix, count = sys.argv[1:7]
    count = int(count)
    n, nb, c, cb = run(bootstrap, plugin, topic, mon, prefix, count)
    print(n, nb, c, cb)
    return 0 if n == count and c == count else 1


if __name__ == "__main__":
    sys.exit(main())
