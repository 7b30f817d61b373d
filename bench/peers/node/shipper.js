// A Kafka to Elasticsearch shipper as a user writes it with kafkajs and the
// official client: eachBatch builds the service's document of every
// message, helpers.bulk indexes them, and the batch's offsets are resolved
// and committed only after the bulk has finished.
//
//   node shipper.js --brokers HOST:PORT --topic T --group G --es URL [--workers 4] [--batch 1000]
'use strict';

const {Kafka, logLevel} = require('kafkajs');
const {Client} = require('@elastic/elasticsearch');

function options(argv) {
  const o = {workers: 4, batch: 1000};
  for (let i = 2; i + 1 < argv.length; i += 2) o[argv[i].replace(/^--/, '')] = argv[i + 1];
  for (const k of ['brokers', 'topic', 'group', 'es'])
    if (!o[k]) throw new Error(`--${k} is required`);
  o.workers = Number(o.workers);
  o.batch = Number(o.batch);
  return o;
}

function document(topic, message) {
  const value = message.value ? message.value.toString() : '';
  let msg = '';
  try {
    const m = JSON.parse(value).msg;
    if (m !== undefined) msg = typeof m === 'string' ? m : JSON.stringify(m);
  } catch (_) {
    // Not JSON: the document has no msg text.
  }
  return {
    topic,
    data: value,
    is_analysis: 0,
    create_time: new Date().toISOString(),
    ai_tips: '',
    msg_id: message.key ? message.key.toString() : '',
    msg,
  };
}

async function main() {
  const o = options(process.argv);
  const kafka = new Kafka({clientId: 'bench-node', brokers: o.brokers.split(','), logLevel: logLevel.ERROR});
  const consumer = kafka.consumer({groupId: o.group, maxWaitTimeInMs: 10});
  const es = new Client({node: o.es, maxRetries: 5});
  let failed = 0;

  await consumer.connect();
  await consumer.subscribe({topics: [o.topic], fromBeginning: true});
  await consumer.run({
    partitionsConsumedConcurrently: o.workers,
    eachBatchAutoResolve: false,
    eachBatch: async ({batch, resolveOffset, heartbeat, commitOffsetsIfNecessary, isRunning}) => {
      for (let from = 0; from < batch.messages.length && isRunning(); from += o.batch) {
        const part = batch.messages.slice(from, from + o.batch);
        const stats = await es.helpers.bulk({
          datasource: part.map((m) => document(batch.topic, m)),
          onDocument: () => ({index: {_index: batch.topic}}),
          flushBytes: 5 * 1024 * 1024,
          concurrency: 1,
          retries: 5,
          onDrop: () => {
            failed += 1;
          },
        });
        if (stats.aborted) throw new Error('bulk aborted');
        resolveOffset(part[part.length - 1].offset);
        await commitOffsetsIfNecessary();
        await heartbeat();
      }
    },
  });

  const stop = async () => {
    await consumer.disconnect();
    await es.close();
    if (failed > 0) console.log(`failed: ${failed} documents dropped`);
    process.exit(failed > 0 ? 1 : 0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
