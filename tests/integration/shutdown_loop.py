"""Closes producers and consumers of Debian's confluent-kafka with the
plug-in loaded and messages in flight, over and over: the classic crash of
such plug-ins. Bounded in count and time.

usage: shutdown_loop.py BOOTSTRAP PLUGIN TOPIC MON_TOPIC ROUNDS
Prints the rounds done; exits 0 when all were done."""
import sys
import time

from confluent_kafka import Consumer, Producer


def main():
    bootstrap, plugin, topic, mon, rounds = sys.argv[1:6]
    rounds = int(rounds)
    common = {"bootstrap.servers": bootstrap, "plugin.library.paths": plugin,
              "tessarine.telvane.topic": mon, "tessarine.telvane.publishms": "20",
              "log_level": "0"}
    deadline = time.monotonic() + 120
    done = 0
    for i in range(rounds):
        if time.monotonic() > deadline:
            break
        if i % 4 != 3:
            p = Producer(dict(common, **{"client.id": "loop-p-%d" % i}))
            for j in range(300):
                try:
                    p.produce(topic, value=b"x" * (j % 64), partition=j % 2)
                except BufferError:
                    break
            p.poll(0.001 * (i % 5))
            del p  # destroyed with messages in flight
        else:
            c = Consumer(dict(common, **{"client.id": "loop-c-%d" % i, "group.id": "loop-%d" % i,
                                         "auto.offset.reset": "earliest"}))
            c.subscribe([topic])
            c.poll(0.05)
            c.close()
        done += 1
    print(done)
    return 0 if done == rounds else 1


if __name__ == "__main__":
    sys.exit(main())
