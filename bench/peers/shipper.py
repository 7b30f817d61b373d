#!/usr/bin/python3
"""A Kafka to Elasticsearch shipper as a user writes it with Debian's
python3-confluent-kafka and python3-elasticsearch: one consumer, each
message made into the service's document form, a polled batch indexed by
helpers.parallel_bulk over --workers connections, the offsets committed
only after the whole batch was answered.

  shipper.py --brokers HOST:PORT --topic T --group G --es URL [--workers 4] [--batch 1000]
"""

import argparse
import datetime
import json
import signal
import threading

from confluent_kafka import Consumer, KafkaException
from elasticsearch import Elasticsearch, helpers

stopping = threading.Event()


def document(message):
    value = message.value().decode("utf-8", "replace")
    try:
        msg = json.loads(value).get("msg", "")
    except (ValueError, AttributeError):
        msg = ""
    key = message.key()
    return {
        "topic": message.topic(),
        "data": value,
        "is_analysis": 0,
        "create_time": datetime.datetime.now(datetime.timezone.utc).isoformat(),
        "ai_tips": "",
        "msg_id": key.decode("utf-8", "replace") if key else "",
        "msg": msg if isinstance(msg, str) else json.dumps(msg),
    }


def run(args):
    consumer = Consumer({
        "bootstrap.servers": args.brokers,
        "group.id": args.group,
        "enable.auto.commit": False,
        "auto.offset.reset": "earliest",
        "fetch.wait.max.ms": 10,
    })
    es = Elasticsearch(args.es, timeout=30, maxsize=args.workers)
    failed = 0
    try:
        consumer.subscribe([args.topic])
        while not stopping.is_set():
            messages = consumer.consume(num_messages=args.batch * args.workers, timeout=0.1)
            batch = [m for m in messages if m.error() is None]
            if not batch:
                continue
            actions = ({"_index": m.topic(), "_source": document(m)} for m in batch)
            for ok, item in helpers.parallel_bulk(es, actions, thread_count=args.workers, chunk_size=args.batch,
                                                  raise_on_error=False):
                if not ok:
                    failed += 1
                    print("failed:", item, flush=True)
            try:
                consumer.commit(asynchronous=False)
            except KafkaException as e:
                # A rebalance took the partitions: their new owner starts
                # from the last commit, and sends this batch again.
                print("commit failed:", e, flush=True)
    finally:
        consumer.close()
    return failed


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--brokers", required=True)
    p.add_argument("--topic", required=True)
    p.add_argument("--group", required=True)
    p.add_argument("--es", required=True)
    p.add_argument("--workers", type=int, default=4)
    p.add_argument("--batch", type=int, default=1000)
    args = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    signal.signal(signal.SIGINT, lambda *_: stopping.set())
    return 1 if run(args) else 0


if __name__ == "__main__":
    raise SystemExit(main())
