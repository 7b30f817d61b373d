#!/usr/bin/env python3
"""The stand-in as the official Python client sees it: product check, index
creation, single and bulk writes, refresh, count, search and cluster health,
with the REST compatibility headers on (compatible-with=7 against an 8.x node).

usage: es_standin_client_test.py ES_STANDIN_BINARY
"""

import os
import subprocess
import sys

os.environ["ELASTIC_CLIENT_APIVERSIONING"] = "1"

from elasticsearch import Elasticsearch, helpers  # noqa: E402
from elasticsearch.exceptions import RequestError  # noqa: E402


def check(what, got, want):
    if got != want:
        raise AssertionError(f"{what}: got {got!r}, want {want!r}")


def main():
    standin = subprocess.Popen([sys.argv[1], "--es-version", "8", "--pipelines", "logs"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(standin.stdout.readline())
        es = Elasticsearch([f"http://127.0.0.1:{port}"], request_timeout=30)

        info = es.info()
        check("version", info["version"]["number"].split(".")[0], "8")
        check("tagline", info["tagline"], "You Know, for Search")

        check("health before", es.cluster.health()["status"], "green")
        check("exists before", es.indices.exists(index="web"), False)
        created = es.indices.create(index="web")
        check("create", (created["acknowledged"], created["index"]), (True, "web"))
        check("exists after", es.indices.exists(index="web"), True)
        try:
            es.indices.create(index="web")
            raise AssertionError("a second create was taken")
        except RequestError as e:
            check("second create", (e.status_code, e.error), (400, "resource_already_exists_exception"))

        check("index with id", es.index(index="web", id="a1", document={"msg": "one"})["result"], "created")
        check("index again", es.index(index="web", id="a1", document={"msg": "two"})["result"], "updated")
        check("auto id", es.index(index="web", document={"msg": "three"}, pipeline="logs")["result"], "created")
        try:
            es.index(index="web", document={"msg": "x"}, pipeline="nope")
            raise AssertionError("an unknown pipeline was taken")
        except RequestError as e:
            check("unknown pipeline", (e.status_code, e.error), (400, "illegal_argument_exception"))

        actions = [{"_index": "web", "_id": f"b{i}", "_op_type": "create", "_source": {"n": i}} for i in range(5)]
        ok, errors = helpers.bulk(es, actions)
        check("bulk", (ok, errors), (5, []))

        check("refresh", es.indices.refresh(index="web")["_shards"]["failed"], 0)
        check("count", es.count(index="web")["count"], 7)
        hits = es.search(index="web")["hits"]
        check("search total", hits["total"]["value"], 7)
        check("search ids", sorted(h["_id"] for h in hits["hits"] if h["_id"].startswith("b")),
              [f"b{i}" for i in range(5)])
        check("health after", es.cluster.health()["status"], "yellow")
    finally:
        standin.terminate()
        standin.wait(timeout=30)
    print("ok")


if __name__ == "__main__":
    main()
