#!/usr/bin/env python3
"""Prints the benchmark table from the JSON lines the bench programs wrote:
medians of the runs, each figure beside its baseline from the same runs."""

import json
import statistics
import sys


def load(path):
    lines = []
    with open(path) as f:
        for raw in f:
            raw = raw.strip()
            if not raw.startswith("{"):
                continue
            try:
                line = json.loads(raw)
            except ValueError:
                continue
            if "figure" in line:
                lines.append(line)
    return lines


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def spread(values):
    values = [v for v in values if v is not None]
    return f"{min(values):.2f}-{max(values):.2f}" if values else "-"


def rate(v):
    return "-" if v is None else f"{v:,.0f}/s"


def num(v, fmt="{:.2f}"):
    return "-" if v is None else fmt.format(v)


def ratios(runs, measured, baseline):
    return [r[measured] / r[baseline] for r in runs if r.get(measured) and r.get(baseline)]


def problems(runs):
    """Runs that did not deliver everything, or failed otherwise."""
    bad = [r for r in runs if "error" in r]
    return f" ({len(bad)} failed: {bad[0]['error']})" if bad else ""


def table(header, rows):
    widths = [max(len(str(c)) for c in col) for col in zip(header, *rows)]
    def fmt(row):
        return "| " + " | ".join(str(c).ljust(w) for c, w in zip(row, widths)) + " |"
    print(fmt(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print(fmt(row))


def verdict(value, ok):
    return "-" if value is None else ("yes" if ok(value) else "NO")


def main(path):
    lines = load(path)
    by = lambda **kw: [l for l in lines if all(l.get(k) == v for k, v in kw.items())]

    def ratio_row(title, runs, baseline_key, baseline_name, target=None):
        """A measured rate beside a baseline rate; target is the least ratio that passes."""
        rs = ratios(runs, "service_rate", baseline_key)
        met = "-" if target is None else verdict(med(rs), lambda v: v >= target)
        rows.append([title, rate(med([r.get("service_rate") for r in runs])),
                     rate(med([r.get(baseline_key) for r in runs])) + " " + baseline_name,
                     num(med(rs)), spread(rs), "-" if target is None else f">= {target}", met,
                     f"{len(runs)}{problems(runs)}"])

    rows = []
    for nums in (4, 16):
        runs = by(figure="pipeline", nums=nums)
        if runs:
            ratio_row(f"pipeline throughput, nums {nums} (docs/s, first to last document)", runs,
                      "baseline_rate", "libcurl client", 0.9)
            if ratios(runs, "service_rate", "minimal_rate"):
                ratio_row(f"pipeline throughput, nums {nums}, beside the same Kafka costs", runs,
                          "minimal_rate", "librdkafka + libcurl pipeline", 0.9)
    for nums, size in sorted({(l["nums"], l["size"]) for l in by(figure="alo-pipeline")}):
        runs = by(figure="alo-pipeline", nums=nums, size=size)
        rs = ratios(runs, "service_rate", "minimal_bulk_rate")
        srv = med([r.get("service_rate") for r in runs])
        rows.append([f"at-least-once pipeline, nums {nums}, {size} B values, {runs[0]['bulk_docs']}-doc bulks "
                     "(docs/s, first to last)",
                     rate(srv), rate(med([r.get("minimal_bulk_rate") for r in runs])) +
                     " librdkafka + libcurl bulk pipeline", num(med(rs)), spread(rs), ">= 0.95",
                     verdict(med(rs), lambda v: v >= 0.95), f"{len(runs)}{problems(runs)}"])
        rs = ratios(runs, "service_rate", "standin_bulk_rate")
        mb = lambda key: [r[key] * r["doc_bytes"] / 1e6 for r in runs if r.get(key)]
        rows.append([f"  in MB/s of documents ({runs[0]['doc_bytes']:.0f} B each) beside the stand-in's bulk limit "
                     f"(raw-socket client, same bodies, {nums} connections)",
                     num(med(mb("service_rate")), "{:.0f} MB/s"),
                     num(med(mb("standin_bulk_rate")), "{:.0f} MB/s") + " stand-in limit",
                     num(med(rs)) + " (service / limit)", spread(rs), "-", "-", f"{len(runs)}{problems(runs)}"])
        rs = ratios(runs, "service_cpu_us_per_doc", "default_service_cpu_us_per_doc")
        cpu = med([r.get("service_cpu_us_per_doc") for r in runs])
        rows.append([f"  service CPU per document, at-least-once, nums {nums}, {size} B values",
                     num(cpu, "{:.1f} us"),
                     num(med([r.get("default_service_cpu_us_per_doc") for r in runs]), "{:.1f} us") +
                     " default mode", num(med(rs)), spread(rs), "<= 2.5 us" if size <= 300 else "-",
                     verdict(cpu, lambda v: v <= 2.5) if size <= 300 else "-", f"{len(runs)}{problems(runs)}"])
    for nums in sorted({l["nums"] for l in by(figure="metrics")}):
        runs = by(figure="metrics", nums=nums)
        rs = ratios(runs, "metrics_service_rate", "service_rate")
        rows.append([f"pipeline throughput with metrics on (scraped every second), nums {nums}",
                     rate(med([r.get("metrics_service_rate") for r in runs])),
                     rate(med([r.get("service_rate") for r in runs])) + " metrics off", num(med(rs)), spread(rs),
                     ">= 0.97", verdict(med(rs), lambda v: v >= 0.97), f"{len(runs)}{problems(runs)}"])
        rs = ratios(runs, "metrics_service_cpu_us_per_doc", "service_cpu_us_per_doc")
        rows.append([f"  service CPU per document with metrics on, nums {nums}",
                     num(med([r.get("metrics_service_cpu_us_per_doc") for r in runs]), "{:.1f} us"),
                     num(med([r.get("service_cpu_us_per_doc") for r in runs]), "{:.1f} us") + " metrics off",
                     num(med(rs)), spread(rs), "-", "-", f"{len(runs)}{problems(runs)}"])
    for nums in sorted({l["nums"] for l in by(figure="index-pattern")}):
        runs = by(figure="index-pattern", nums=nums)
        rs = ratios(runs, "pattern_service_rate", "service_rate")
        rows.append([f"at-least-once pipeline with [es] index = {runs[0].get('index_pattern')}, nums {nums}",
                     rate(med([r.get("pattern_service_rate") for r in runs])),
                     rate(med([r.get("service_rate") for r in runs])) + " plain index (the topic)", num(med(rs)),
                     spread(rs), ">= 0.95", verdict(med(rs), lambda v: v >= 0.95), f"{len(runs)}{problems(runs)}"])
        rs = ratios(runs, "pattern_service_cpu_us_per_doc", "service_cpu_us_per_doc")
        rows.append([f"  service CPU per document with the index pattern, nums {nums}",
                     num(med([r.get("pattern_service_cpu_us_per_doc") for r in runs]), "{:.1f} us"),
                     num(med([r.get("service_cpu_us_per_doc") for r in runs]), "{:.1f} us") + " plain index",
                     num(med(rs)), spread(rs), "<= 1.05", verdict(med(rs), lambda v: v <= 1.05),
                     f"{len(runs)}{problems(runs)}"])
    for nums in sorted({l["nums"] for l in by(figure="metrics-flood")}):
        runs = by(figure="metrics-flood", nums=nums)
        rs = ratios(runs, "flood_service_rate", "metrics_service_rate")
        rows.append([f"pipeline with /metrics flooded by {runs[0].get('flooders')} clients, nums {nums}",
                     rate(med([r.get("flood_service_rate") for r in runs])),
                     rate(med([r.get("metrics_service_rate") for r in runs])) + " not flooded (scraped every second)",
                     num(med(rs)), spread(rs), ">= 0.9", verdict(med(rs), lambda v: v >= 0.9),
                     f"{len(runs)}{problems(runs)}"])
        rows.append([f"  scrapes answered during the flood, nums {nums}",
                     rate(med([r.get("flood_scrapes_per_s") for r in runs])), "-", "-", "-", "-", "-",
                     f"{len(runs)}{problems(runs)}"])
        rs = ratios(runs, "flood_service_cpu_us_per_doc", "metrics_service_cpu_us_per_doc")
        rows.append([f"  service CPU per document, flooded, nums {nums}",
                     num(med([r.get("flood_service_cpu_us_per_doc") for r in runs]), "{:.1f} us"),
                     num(med([r.get("metrics_service_cpu_us_per_doc") for r in runs]), "{:.1f} us") + " not flooded",
                     num(med(rs)), spread(rs), "-", "-", f"{len(runs)}{problems(runs)}"])
    runs = [dict(r, service_rate=r.get("single_service_rate"), single_baseline=r.get("service_rate"))
            for r in by(figure="single")]
    if runs:
        ratio_row(f"pipeline throughput, one partition ({runs[0]['count']:,} messages)", runs,
                  "single_baseline", "16 partitions", 0.8)
    runs = by(figure="intake")
    if runs:
        ratio_row("intake rate (messages queued/s, discarding taker)", runs,
                  "baseline_rate", "counting librdkafka consumer", 0.7)
        if ratios(runs, "service_rate", "same_settings_rate"):
            ratio_row("intake rate, beside the counter with the service's librdkafka settings", runs,
                      "same_settings_rate", "counting consumer, same settings")
    runs = by(figure="logging")
    if runs:
        ratio_row(f"logging rate (info entries/s, {runs[0]['main_line_bytes']} B lines)", runs,
                  "baseline_rate", "2 x write()", 0.5)
    runs = by(figure="memory")
    if runs:
        peak = med([r.get("peak_rss_bytes") for r in runs])
        doc = med([r["doc_bytes"] for r in runs])
        base = runs[0]["queue"] * doc
        limit = 1.5 * base + 30e6
        rs = [r["peak_rss_bytes"] / base for r in runs if r.get("peak_rss_bytes")]
        rows.append([f"peak RSS, full queue of {runs[0]['queue']:,} ({runs[0]['size']} B values, POSTs held)",
                     f"{peak / 1e6:.1f} MB",
                     f"{base / 1e6:.1f} MB ({runs[0]['queue']:,} x {doc:.0f} B)",
                     num(med(rs)), spread(rs), f"<= 1.5 + 30 MB ({limit / 1e6:.1f} MB)",
                     verdict(peak, lambda v: v <= limit), f"{len(runs)}{problems(runs)}"])
    runs = by(figure="alo-memory")
    if runs:
        peak = med([r.get("peak_rss_bytes") for r in runs])
        doc = med([r["doc_bytes"] for r in runs])
        base = runs[0]["queue"] * doc
        in_flight = runs[0]["nums"] * runs[0]["bulk_bytes"]
        limit = 1.5 * base + in_flight + 30e6
        rs = [r["peak_rss_bytes"] / base for r in runs if r.get("peak_rss_bytes")]
        rows.append([f"peak RSS, at-least-once, full queue of {runs[0]['queue']:,} ({runs[0]['size']} B values, "
                     f"_bulk answered 429)", f"{peak / 1e6:.1f} MB",
                     f"{base / 1e6:.1f} MB ({runs[0]['queue']:,} x {doc:.0f} B)", num(med(rs)), spread(rs),
                     f"<= 1.5 + nums x bulk_bytes + 30 MB ({limit / 1e6:.1f} MB)",
                     verdict(peak, lambda v: v <= limit), f"{len(runs)}{problems(runs)}"])
    runs = by(figure="prefetch")
    if runs:
        peak = med([r.get("peak_rss_bytes") for r in runs])
        parts = runs[0]["partitions"]
        limit = parts * 3 * 2**20 + 30e6
        rows.append([f"peak RSS, {parts} partitions of backlog, queue of {runs[0]['queue']}, POSTs held",
                     f"{peak / 1e6:.1f} MB", "-", "-", "-",
                     f"<= {parts} x 3 MiB + 30 MB ({limit / 1e6:.1f} MB)",
                     verdict(peak, lambda v: v <= limit), f"{len(runs)}{problems(runs)}"])
    print("Figures (medians; ratio = measured / baseline of the same run, median of the runs)")
    print()
    table(["figure", "measured", "baseline, same run", "ratio", "ratio range", "target", "met", "runs"], rows)

    print()
    print("Cost per document in the pipeline runs (service process, first to last document)")
    print()
    rows = []
    for figure, key in (("pipeline", "nums"), ("scale-nums", "nums")):
        for nums in sorted({l["nums"] for l in by(figure=figure)}):
            runs = by(figure=figure, nums=nums)
            rows.append([f"nums {nums}, {runs[0]['size']} B values",
                         num(med([r.get("service_cpu_us_per_doc") for r in runs]), "{:.1f}"),
                         num(med([r.get("service_user_us_per_doc") for r in runs]), "{:.1f}"),
                         num(med([r.get("service_sys_us_per_doc") for r in runs]), "{:.1f}"),
                         num(med([r.get("service_switches_per_doc") for r in runs]), "{:.1f}"),
                         num(med([r.get("local_peers_cpu_us_per_doc") for r in runs]), "{:.1f}"),
                         num(med([r.get("baseline_client_cpu_us_per_doc") for r in runs]), "{:.1f}"),
                         num(med([r.get("start_to_first_doc_s") for r in runs]), "{:.2f} s")])
    for nums, size in sorted({(l["nums"], l["size"]) for l in by(figure="alo-pipeline")}):
        runs = by(figure="alo-pipeline", nums=nums, size=size)
        for prefix, name in (("", "at-least-once"), ("default_", "default mode, same runs")):
            rows.append([f"nums {nums}, {runs[0]['size']} B values, {name}",
                         num(med([r.get(prefix + "service_cpu_us_per_doc") for r in runs]), "{:.1f}"),
                         num(med([r.get(prefix + "service_user_us_per_doc") for r in runs]), "{:.1f}"),
                         num(med([r.get(prefix + "service_sys_us_per_doc") for r in runs]), "{:.1f}"),
                         num(med([r.get(prefix + "service_switches_per_doc") for r in runs]), "{:.1f}"),
                         num(med([r.get(prefix + "local_peers_cpu_us_per_doc") for r in runs]), "{:.1f}"),
                         "-", num(med([r.get(prefix + "start_to_first_doc_s") for r in runs]), "{:.2f} s")])
    table(["run", "CPU us/doc", "user", "system", "context switches/doc",
           "Kafka + stand-in CPU us/doc", "libcurl run: client + stand-in CPU us/doc", "start to first doc"], rows)

    runs = by(figure="intake")
    if runs:
        print()
        print("Cost per message in the intake runs (the bench process, local Kafka included; first to last message)")
        print()
        rows = []
        for who, name in (("service", "intake into the queue"), ("baseline", "counting librdkafka consumer"),
                          ("same_settings", "counting consumer, service settings")):
            rows.append([name, num(med([r.get(who + "_cpu_us_per_msg") for r in runs]), "{:.2f}"),
                         num(med([r.get(who + "_switches_per_msg") for r in runs]), "{:.3f}")])
        table(["consumer", "CPU us/message", "context switches/message"], rows)

    print()
    print("Scaling of pipeline throughput (medians)")
    print()
    rows = []
    scale = [l for l in lines if l["figure"] in ("pipeline", "scale-nums", "scale-size", "single")]
    keys = sorted({(l["size"], l["nums"], l["count"]) for l in scale})
    for size, nums, count in keys:
        runs = [l for l in scale if (l["size"], l["nums"], l["count"]) == (size, nums, count)]
        rs = ratios(runs, "service_rate", "baseline_rate")
        srv = med([r.get("service_rate") for r in runs])
        doc = med([r["doc_bytes"] for r in runs])
        rows.append([nums, f"{size:,} B", f"{doc:,.0f} B", f"{count:,}", rate(srv),
                     num(None if srv is None else srv * doc / 1e6, "{:.1f}"),
                     rate(med([r.get("baseline_rate") for r in runs])), num(med(rs)), len(runs)])
    table(["nums", "value", "document", "messages", "service docs/s", "service MB/s",
           "libcurl docs/s", "ratio", "runs"], rows)

    print()
    print("Stand-in limit: raw-socket client, TCP_NODELAY, one request in flight per connection (medians)")
    print()
    rows = []
    for conns in sorted({l["connections"] for l in by(figure="standin")}):
        runs = by(figure="standin", connections=conns)
        raw = med([r["raw_rate"] for r in runs])
        curl = med([r.get("baseline_rate") for r in by(figure="pipeline", nums=conns)])
        rows.append([conns, rate(raw), rate(curl) if curl else "-",
                     num(curl / raw) if curl else "-", len(runs)])
    table(["connections", "stand-in limit", "libcurl client (pipeline runs)", "libcurl / limit", "runs"], rows)

    gz = by(figure="gzip")
    if gz:
        print()
        print("[es] compression = gzip beside none, one thread (medians): compression CPU and bytes on the wire "
              "per document")
        print()
        rows = []
        for size, shape, level in sorted({(l["size"], l["shape"], l["level"]) for l in gz}):
            runs = by(figure="gzip", size=size, shape=shape, level=level)
            plain = med([r["none_bytes_per_doc"] for r in runs])
            wire = med([r["gzip_bytes_per_doc"] for r in runs])
            what = "_bulk of " + f"{runs[0]['bulk_docs']:,}" if shape == "bulk" else "one per request"
            rows.append([f"{size:,} B", what, level,
                         num(med([r["gzip_cpu_us_per_doc"] for r in runs]), "{:.2f}"),
                         num(med([r["body_cpu_us_per_doc"] for r in runs]), "{:.2f}"),
                         f"{plain:,.0f} B", f"{wire:,.0f} B", num(plain / wire, "{:.1f}x"), len(runs)])
        table(["value", "bodies", "zlib level", "gzip CPU us/doc", "body making CPU us/doc (none)",
               "none bytes/doc", "gzip bytes/doc", "saved", "runs"], rows)

    peers = by(figure="peers")
    if peers:
        print()
        print("The shippers operators would run instead, on the same messages, each into a stand-in of its own "
              "(medians; ratio = docs/s / veldrin at-least-once's in the same round)")
        print()
        titles = {
            "veldrin-at-least-once": "veldrin at-least-once (bulk_docs 1000, linger 20 ms)",
            "veldrin-default": "veldrin default mode (one request per document)",
            "rsyslog-raw": "rsyslog imkafka -> omelasticsearch bulkmode, raw value as document",
            "rsyslog-document": "rsyslog, the 7-member document by mmjsonparse + a template",
            "python": "python3-confluent-kafka + python3-elasticsearch parallel_bulk, commit after the bulk",
            "node": "kafkajs eachBatch + @elastic/elasticsearch helpers.bulk, commit after the bulk",
        }
        alo = {r["run"]: r.get("rate") for r in peers if r["shipper"] == "veldrin-at-least-once"}
        rows = []
        for shipper in titles:
            runs = [r for r in peers if r["shipper"] == shipper]
            if not runs:
                continue
            measured = [r for r in runs if "skipped" not in r]
            if not measured:
                rows.append([titles[shipper], "skipped: " + runs[0]["skipped"], "-", "-", "-", "-", "-", "-",
                             str(len(runs))])
                continue
            rs = [r["rate"] / alo[r["run"]] for r in measured if r.get("rate") and alo.get(r["run"])]
            peak = med([r.get("peak_rss_bytes") for r in measured])
            rows.append([titles[shipper], rate(med([r.get("rate") for r in measured])),
                         num(med([r.get("cpu_us_per_doc") for r in measured]), "{:.1f}"),
                         "-" if peak is None else f"{peak / 1e6:.0f} MB", num(med(rs)), spread(rs),
                         f"{min(r['stored'] for r in measured):,} / {measured[0]['count']:,}",
                         str(max(r["duplicates"] for r in measured)), f"{len(measured)}{problems(measured)}"])
        table(["shipper", "docs/s", "CPU us/doc", "peak RSS", "ratio", "ratio range", "stored (least) / produced",
               "duplicates (most)", "runs"], rows)

    lat = by(figure="latency")
    if lat:
        print()
        print("Produce -> indexed delay under a steady load (medians; ranges over runs; loads are shares of the "
              "maximum on a backlog in the same run)")
        print()

        def ms_range(runs, key):
            values = [r[key] for r in runs if r.get(key) is not None]
            return f"{med(values):.1f} ({min(values):.1f}-{max(values):.1f})" if values else "-"

        rows = []
        steps = sorted({(l["mode"], l["load_pct"]) for l in lat}, key=lambda k: (k[0] != "at-least-once", k))
        for mode, share in steps:
            runs = by(figure="latency", mode=mode, load_pct=share)
            linger = f", linger_ms {runs[0]['linger_ms']}" if mode == "at-least-once" else ""
            rs = ratios(runs, "achieved_rate", "target_rate")
            once = sum(1 for r in runs if r.get("stored") == r.get("produced") and r.get("duplicates") == 0)
            rows.append([f"{mode}{linger}, {share} % of {rate(med([r.get('max_rate') for r in runs]))}",
                         rate(med([r.get("target_rate") for r in runs])),
                         rate(med([r.get("achieved_rate") for r in runs])), num(med(rs), "{:.3f}"),
                         spread(rs), ms_range(runs, "p50_ms"), ms_range(runs, "p99_ms"), ms_range(runs, "max_ms"),
                         " -> ".join(num(med([(r.get("p50_ms_by_tenth") or [None] * 10)[i] for r in runs]),
                                         "{:.0f}") for i in (0, 9)),
                         f"{once}/{len(runs)}", num(max((r.get("producer_max_behind_ms") or 0) for r in runs), "{:.1f}"),
                         num(med([r.get("service_cpu_us_per_doc") for r in runs]), "{:.1f}"),
                         num(med([r.get("local_peers_cpu_us_per_doc") for r in runs]), "{:.1f}"),
                         num(med([r.get("loadavg") for r in runs]), "{:.1f}"), f"{len(runs)}{problems(runs)}"])
        table(["mode, load", "target rate", "achieved", "achieved / target", "ratio range", "p50 ms (range)",
               "p99 ms (range)", "max ms (range)", "p50 ms, first -> last tenth", "all stored once", "producer late, max ms", "service CPU us/doc",
               "producer + Kafka + stand-in CPU us/doc",
               "load avg", "runs"], rows)

    group_tables(by)


def group_tables(by):
    """Instances of one group on one machine, and the pause a joining member causes."""
    scale = by(figure="group-scale")
    if scale:
        print()
        print("Instances of one group on this machine, at least once, pre-filled topic (medians; ratio = docs/s "
              "beside one instance of the same run)")
        print()
        rows = []
        for parts in sorted({l["partitions"] for l in scale}):
            for n in sorted({l["instances"] for l in scale}):
                runs = by(figure="group-scale", partitions=parts, instances=n)
                ones = {r["run"]: r for r in by(figure="group-scale", partitions=parts, instances=1)}
                rs = [r["rate"] / ones[r["run"]]["rate"] for r in runs
                      if r.get("rate") and ones.get(r["run"], {}).get("rate")]
                rows.append([n, parts, rate(med([r.get("rate") for r in runs])),
                             num(med([r.get("cpu_us_per_doc") for r in runs]), "{:.1f}"),
                             num(med(rs)), spread(rs),
                             num(med([r.get("start_to_all_up_s") for r in runs]), "{:.2f} s"),
                             f"{len(runs)}{problems(runs)}"])
        table(["instances", "partitions", "total docs/s", "CPU us/doc (all instances)", "ratio to 1",
               "ratio range", "start to every instance up", "runs"], rows)
    join = by(figure="group-join")
    if join:
        print()
        print("A second member joining a group that consumes a steady stream, at least once (medians; seconds "
              "from its start, gaps in stored documents as the stand-in saw them)")
        print()
        rows = []
        for parts in sorted({l["partitions"] for l in join}):
            ranged = by(figure="group-join", partitions=parts, assignor="range")
            for assignor in ("range", "cooperative-sticky"):
                runs = by(figure="group-join", partitions=parts, assignor=assignor)
                if not runs:
                    continue
                base = {r["run"]: r for r in ranged}
                rs = [r["join_to_all_flowing_s"] / base[r["run"]]["join_to_all_flowing_s"] for r in runs
                      if r.get("join_to_all_flowing_s") and base.get(r["run"], {}).get("join_to_all_flowing_s")]
                rows.append([assignor, parts, runs[0]["rate"],
                             num(med([r.get("join_to_all_flowing_s") for r in runs]), "{:.1f} s"),
                             num(med([r.get("longest_partition_gap_s") for r in runs]), "{:.1f} s"),
                             num(med([r.get("group_stall_s") for r in runs]), "{:.1f} s"),
                             num(med([r.get("partitions_stalled") for r in runs]), "{:.0f}"),
                             num(med(rs)), spread(rs), f"{len(runs)}{problems(runs)}"])
        table(["assignor", "partitions", "msgs/s", "join to every partition flowing", "longest partition gap",
               "longest gap of the whole group", "partitions stalled > 1 s", "ratio to range", "ratio range",
               "runs"], rows)


if __name__ == "__main__":
    main(sys.argv[1])
