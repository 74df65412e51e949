// Applications on node-rdkafka (a real binding with its own librdkafka) with
// the plug-in loaded through plugin.library.paths.
//
// usage: node node_client.js MODE BOOTSTRAP PLUGIN DATA_TOPIC MON_TOPIC PREFIX COUNT
//   run     a producer delivers COUNT messages, then a consumer group reads
//           them: prints "result PREFIX VERSION delivered bytes consumed bytes"
//   broken  a producer whose monitoring producer cannot be created (bad TLS
//           settings for it alone) delivers COUNT messages unmonitored:
//           prints the same line with consumed 0
//   load    20 producers, each destroyed with COUNT messages in flight and
//           no flush: prints "rounds 20"
// Every wait is bounded; a stuck run exits non-zero after 60 s.
'use strict';

const Kafka = require('node-rdkafka');

const [mode, bootstrap, plugin, data, mon, prefix, countText] = process.argv.slice(2);
const count = Number(countText);
setTimeout(() => {
  console.error('node_client: timed out');
  process.exit(3);
}, 60000).unref();

// plugin.library.paths first: the plug-in's own properties exist only once
// it is loaded.
function config(clientId, extra) {
  return Object.assign({
    'bootstrap.servers': bootstrap,
    'client.id': clientId,
    'plugin.library.paths': plugin,
    'tessarine.telvane.topic': mon,
    'tessarine.telvane.publishms': '200',
  }, extra);
}

function connect(client) {
  return new Promise((resolve, reject) => {
    client.connect({timeout: 20000}, (err) => (err ? reject(err) : resolve()));
  });
}

// node-rdkafka polls a producer from a timer until its 'disconnected' event,
// that is also while the disconnect destroys the client on a worker thread:
// a poll racing the destruction crashed the binding once here ("pure
// virtual method called"). The timer is stopped first, as a careful
// application does.
function disconnect(client) {
  if (client.setPollInterval)
    client.setPollInterval(0);
  return new Promise((resolve) => client.disconnect(() => resolve()));
}

async function produce(clientId, extra, flush) {
  const producer = new Kafka.Producer(config(clientId, Object.assign({dr_cb: true}, extra)));
  const delivered = {n: 0, bytes: 0};
  const sizes = [];
  producer.on('delivery-report', (err, report) => {
    if (!err) {
      delivered.n++;
      delivered.bytes += sizes[report.opaque];
    }
  });
  producer.setPollInterval(10);
  await connect(producer);
  for (let i = 0; i < count; i++) {
    const key = Buffer.from('k' + i);
    const value = Buffer.alloc(i % 50, 'v');
    sizes.push(key.length + value.length);
    for (let tries = 0; ; tries++) {
      try {
        producer.produce(data, i % 2, value, key, null, i);
        break;
      } catch (e) {
        if (tries > 1000) throw e;
        await new Promise((r) => setTimeout(r, 10));
      }
    }
  }
  if (flush) {
    await new Promise((resolve) => producer.flush(30000, () => resolve()));
    const until = Date.now() + 5000;
    while (delivered.n < count && Date.now() < until)
      await new Promise((r) => setTimeout(r, 20));
  }
  await disconnect(producer);
  return delivered;
}

async function consume(clientId) {
  const consumer = new Kafka.KafkaConsumer(config(clientId, {'group.id': prefix + '-group'}),
                                           {'auto.offset.reset': 'earliest'});
  const consumed = {n: 0, bytes: 0};
  await connect(consumer);
  const done = new Promise((resolve) => {
    const timer = setTimeout(resolve, 30000);
    consumer.on('data', (m) => {
      consumed.n++;
      consumed.bytes += (m.value ? m.value.length : 0) + (m.key ? m.key.length : 0);
      if (consumed.n >= count) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  consumer.subscribe([data]);
  consumer.consume();
  await done;
  await new Promise((r) => setTimeout(r, 500));
  await disconnect(consumer);
  return consumed;
}

async function main() {
  if (mode === 'run') {
    const p = await produce(prefix + '-producer', {}, true);
    const c = await consume(prefix + '-consumer');
    console.log(`result ${prefix} ${Kafka.librdkafkaVersion} ${p.n} ${p.bytes} ${c.n} ${c.bytes}`);
    return p.n === count && c.n === count ? 0 : 1;
  }
  if (mode === 'broken') {
    const p = await produce(prefix + '-producer', {
      'tessarine.telvane.security.protocol': 'ssl',
      'tessarine.telvane.ssl.ca.location': '/nonexistent/ca.pem',
    }, true);
    console.log(`result ${prefix} ${Kafka.librdkafkaVersion} ${p.n} ${p.bytes} 0 0`);
    return p.n === count ? 0 : 1;
  }
  if (mode === 'load') {
    let rounds = 0;
    for (; rounds < 20; rounds++)
      await produce(`${prefix}-load-${rounds}`, {'linger.ms': '0'}, false);
    console.log(`rounds ${rounds}`);
    return 0;
  }
  console.error('node_client: unknown mode ' + mode);
  return 2;
}

main().then((rc) => process.exit(rc), (err) => {
  console.error('node_client: ' + (err && err.stack ? err.stack : err));
  process.exit(2);
});
