# Turns bench/results/latest.tsv into the markdown tables of the comparison
# and the data files of the plots.
#   awk -F'\t' -v machine=TEXT -v versions=FILE -v dat=DIR -v variants="LABEL ..." \
#       -f compare_report.awk latest.tsv
# Each cell is the median over the rounds, with the smallest and largest
# value in brackets when there was more than one round. The variants are
# more quarrows of the same run, shown after the two of the tree measured.

BEGIN {
  order_n = split("quarrow quarrow-file " variants " nginx lighttpd busybox", order, " ")
  while ((getline line < versions) > 0) {
    split(line, kv, "\t")
    version[kv[1]] = kv[2]
  }
  title["quarrow"] = "quarrow, trace to /dev/null"
  title["quarrow-file"] = "quarrow, trace to a file"
  title["nginx"] = "nginx " version["nginx"] ", 1 worker"
  title["lighttpd"] = "lighttpd " version["lighttpd"]
  title["busybox"] = "busybox " version["busybox"] " httpd"
  n_variants = split(variants, variant_list, " ")
  for (i = 1; i <= n_variants; i++) title[variant_list[i]] = "quarrow " variant_list[i]
}

NR == 1 { for (i = 1; i <= NF; i++) column[$i] = i; next }

{
  s = $column["server"]; w = $column["workload"]
  present[s] = 1
  for (name in column) {
    value = $column[name]
    if (value == "-" || value == "") continue
    key = s SUBSEP w SUBSEP name
    count[key]++
    values[key, count[key]] = value + 0
    by_round[key, $column["round"]] = value + 0
  }
  if ($column["errors"] != "-") failed[s] += $column["errors"]
  if ($column["timeouts"] != "-") timedout[s] += $column["timeouts"]
  rounds_seen[$column["round"]] = 1
}

# Sorts values[key, 1..n] into sorted[1..n].
function collect(key,    n, i, j, t) {
  n = count[key] + 0
  for (i = 1; i <= n; i++) sorted[i] = values[key, i]
  for (i = 2; i <= n; i++) {
    t = sorted[i]
    for (j = i - 1; j >= 1 && sorted[j] > t; j--) sorted[j + 1] = sorted[j]
    sorted[j + 1] = t
  }
  return n
}

function has(s, w, m) { return count[s SUBSEP w SUBSEP m] > 0 }
function has_any(w,    i) {
  for (i = 1; i <= order_n; i++) if (has(order[i], w, "rps")) return 1
  return 0
}

function median(s, w, m,    n) {
  n = collect(s SUBSEP w SUBSEP m)
  if (n == 0) return ""
  return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
}
function low(s, w, m) { return collect(s SUBSEP w SUBSEP m) ? sorted[1] : "" }
function high(s, w, m,    n) { n = collect(s SUBSEP w SUBSEP m); return n ? sorted[n] : "" }

function number(x, decimals) {
  if (x == "") return "–"
  return sprintf("%." decimals "f", x * scale)
}

# "median (min–max)" in the unit given by `scale` and `decimals`.
function cell(s, w, m, decimals, unit_scale,    n, text) {
  scale = unit_scale == "" ? 1 : unit_scale
  n = count[s SUBSEP w SUBSEP m] + 0
  if (n == 0) return "–"
  text = number(median(s, w, m), decimals)
  if (n > 1) text = text " (" number(low(s, w, m), decimals) "–" number(high(s, w, m), decimals) ")"
  return text
}

# The peak resident size of a run: the sampled sum over the process tree, or
# the kernel's own high-water mark of the root when that is higher.
function peak_of_round(s, w, i,    a, b) {
  a = values[s SUBSEP w SUBSEP "srv_rss_peak_kib", i]
  b = values[s SUBSEP w SUBSEP "srv_hwm_kib", i]
  return a > b ? a : b
}

function header(first,    i) {
  printf "| %s |", first
  for (i = 1; i <= order_n; i++) if (order[i] in present) printf " %s |", title[order[i]]
  printf "\n|---|"
  for (i = 1; i <= order_n; i++) if (order[i] in present) printf "---:|"
  printf "\n"
}

function row(label, w, m, decimals, unit_scale,    i) {
  printf "| %s |", label
  for (i = 1; i <= order_n; i++) if (order[i] in present) printf " %s |", cell(order[i], w, m, decimals, unit_scale)
  printf "\n"
}

function slow_row(label, w,    i, s, n, k, slow, total, waited, longest) {
  printf "| %s |", label
  for (i = 1; i <= order_n; i++) {
    s = order[i]
    if (!(s in present)) continue
    n = count[s SUBSEP w SUBSEP "slow"] + 0
    if (n == 0) { printf " – |"; continue }
    slow = 0; total = 0; waited = 0; longest = 0
    for (k = 1; k <= n; k++) {
      slow += values[s SUBSEP w SUBSEP "slow", k]
      total += values[s SUBSEP w SUBSEP "all_ok", k]
      waited += values[s SUBSEP w SUBSEP "slow", k] * values[s SUBSEP w SUBSEP "slow_mean_us", k]
      if (values[s SUBSEP w SUBSEP "slow_max_us", k] > longest) longest = values[s SUBSEP w SUBSEP "slow_max_us", k]
    }
    if (slow == 0) printf " 0 of %d |", total
    else printf " %d of %d; mean %.2f s, longest %.2f s |", slow, total, waited / slow / 1e6, longest / 1e6
  }
  printf "\n"
}

function any_slow(w,    i, s, n, k) {
  for (i = 1; i <= order_n; i++) {
    s = order[i]
    n = count[s SUBSEP w SUBSEP "slow"] + 0
    for (k = 1; k <= n; k++) if (values[s SUBSEP w SUBSEP "slow", k] > 0) return 1
  }
  return 0
}

function peak_row(label, w,    i, s, n, k, p) {
  printf "| %s |", label
  for (i = 1; i <= order_n; i++) {
    s = order[i]
    if (!(s in present)) continue
    n = count[s SUBSEP w SUBSEP "srv_rss_peak_kib"] + 0
    if (n == 0) { printf " – |"; continue }
    for (k = 1; k <= n; k++) values[s SUBSEP w SUBSEP "peak", k] = peak_of_round(s, w, k)
    count[s SUBSEP w SUBSEP "peak"] = n
    printf " %s |", cell(s, w, "peak", 1, 1 / 1024)
  }
  printf "\n"
}

function size_label(bytes) {
  if (bytes >= 1048576) return (bytes / 1048576) " MiB"
  return (bytes / 1024) " KiB"
}

# The workload that measured file size `bytes` at C=1.
function size_workload(bytes) {
  if (bytes == 1024) return "1k_c1"
  if (bytes == 67108864) return "64m_c1"
  return "size_" bytes
}

function idle_workload(n) { return n == 0 ? "1k_c1" : "idleconn_" n }

# The points of the two curves: file sizes, and idle connections held.
BEGIN {
  size_keys = "1024 4096 16384 65536 262144 1048576 4194304 16777216 67108864"
  idle_keys = "0 100 900"
}

# One row per point of a curve ("size" or "idle"): the mean µs, and `second`
# in brackets; a dash where a server lacks that workload.
function curve_table(title, first, keys, kind, second, second_decimals,    list, n, i, j, s, w) {
  printf "%s\n\n", title
  header(first)
  n = split(keys, list, " ")
  for (i = 1; i <= n; i++) {
    printf "| %s |", kind == "size" ? size_label(list[i]) : list[i]
    for (j = 1; j <= order_n; j++) {
      s = order[j]
      if (!(s in present)) continue
      w = kind == "size" ? size_workload(list[i]) : idle_workload(list[i])
      if (has(s, w, "mean_us")) {
        scale = 1
        printf " %s (%s) |", number(median(s, w, "mean_us"), 0), number(median(s, w, second), second_decimals)
      } else printf " – |"
    }
    printf "\n"
  }
}

function verdict(ok) { return ok ? "met" : "**not met**" }

# quarrow's median against nginx's: at least `factor` times it (`at_most`: at most).
function ratio_target(label, w, m, factor, at_most,    q, n) {
  q = median("quarrow", w, m); n = median("nginx", w, m)
  if (q == "" || n <= 0) return
  printf "| %s | %.2f× | %s |\n", label, q / n, verdict(at_most ? q <= factor * n : q >= factor * n)
}

# The lowest ratio of quarrow's req/s to nginx's in one round.
function worst_target(label, w, factor,    r, worst, found, q, n) {
  found = 0
  for (r in rounds_seen) {
    if (!(("quarrow" SUBSEP w SUBSEP "rps", r) in by_round) || !(("nginx" SUBSEP w SUBSEP "rps", r) in by_round)) continue
    q = by_round["quarrow" SUBSEP w SUBSEP "rps", r]; n = by_round["nginx" SUBSEP w SUBSEP "rps", r]
    if (n <= 0) continue
    if (!found || q / n < worst) worst = q / n
    found = 1
  }
  if (found) printf "| %s | %.2f× | %s |\n", label, worst, verdict(worst >= factor)
}

# The trace to a file against /dev/null: the medians' ratio of req/s.
function file_target(label, w, factor,    q, n) {
  q = median("quarrow-file", w, "rps"); n = median("quarrow", w, "rps")
  if (q == "" || n <= 0) return
  printf "| %s | %.2f× | %s |\n", label, q / n, verdict(q >= factor * n)
}

# quarrow's median against the variant "before" (the build before the change).
function before_target(label, w, m,    q, n) {
  q = median("quarrow", w, m); n = median("before", w, m)
  if (q == "" || n <= 0) return
  printf "| %s | %.2f× | %s |\n", label, q / n, verdict(q >= n)
}

# quarrow's median against the build before: at least `factor` times it.
function ratio_before_target(label, w, m, factor,    q, n) {
  q = median("quarrow", w, m); n = median("before", w, m)
  if (q == "" || n <= 0) return
  printf "| %s | %.2f× | %s |\n", label, q / n, verdict(q >= factor * n)
}

# No request of quarrow's in any round of a workload slower than the limit.
function slow_target(label, w,    n, k, slow, total) {
  n = count["quarrow" SUBSEP w SUBSEP "slow"] + 0
  if (n == 0) return
  slow = 0; total = 0
  for (k = 1; k <= n; k++) {
    slow += values["quarrow" SUBSEP w SUBSEP "slow", k]
    total += values["quarrow" SUBSEP w SUBSEP "all_ok", k]
  }
  printf "| %s | %d of %d | %s |\n", label, slow, total, verdict(slow == 0)
}

# The round of a workload with the fewest requests per second: "" if none.
function worst_round(s, w,    r, worst, lowest, key) {
  worst = ""
  key = s SUBSEP w SUBSEP "rps"
  for (r in rounds_seen) {
    if (!((key, r) in by_round)) continue
    if (worst == "" || by_round[key, r] < lowest) { worst = r; lowest = by_round[key, r] }
  }
  return worst
}

function round_value(s, w, m, r, decimals,    key) {
  key = s SUBSEP w SUBSEP m
  return ((key, r) in by_round) ? sprintf("%." decimals "f", by_round[key, r]) : "–"
}

# One row per server: the median of each figure, and the worst round whole,
# so that a collapse in one round shows beside a good median.
function rounds_table(caption, w,    i, s, r) {
  printf "%s\n\n", caption
  printf "| Server | req/s | CPU per request, µs | steal, %% | worst round: req/s | its CPU per request, µs | its steal, %% |\n"
  printf "|---|---:|---:|---:|---:|---:|---:|\n"
  for (i = 1; i <= order_n; i++) {
    s = order[i]
    if (!has(s, w, "rps")) continue
    r = worst_round(s, w)
    printf "| %s | %s | %s | %s | %s | %s | %s |\n", title[s], cell(s, w, "rps", 0),
      cell(s, w, "srv_cpu_us_per_req", 1), cell(s, w, "steal_pct", 1),
      round_value(s, w, "rps", r, 0), round_value(s, w, "srv_cpu_us_per_req", r, 1),
      round_value(s, w, "steal_pct", r, 1)
  }
  printf "\n"
}

# One series per server present: median, min and max of the metric.
function write_dat(file, xs_text, kind, m,    xs, nx, i, j, s, w) {
  nx = split(xs_text, xs, " ")
  printf "# x" > file
  for (j = 1; j <= order_n; j++) if (order[j] in present) printf " %s_med %s_min %s_max", order[j], order[j], order[j] > file
  printf "\n" > file
  for (i = 1; i <= nx; i++) {
    if (kind == "c") w = "1k_c" xs[i]
    else if (kind == "size") w = size_workload(xs[i])
    else w = idle_workload(xs[i])
    printf "%s", xs[i] > file
    for (j = 1; j <= order_n; j++) {
      s = order[j]
      if (!(s in present)) continue
      if (has(s, w, m)) printf " %s %s %s", median(s, w, m), low(s, w, m), high(s, w, m) > file
      else printf " NaN NaN NaN" > file
    }
    printf "\n" > file
  }
  close(file)
}

END {
  nrounds = 0
  for (r in rounds_seen) nrounds++
  quick = version["quick"] == 1 ? " (QUICK=1: a smoke run, not for comparison)" : ""

  printf "Machine: %s. Rounds: %d%s; each load lasts %s s after a short warm-up. " \
         "quarrow %s. Generated by `bench/compare.sh`.\n\n", machine, nrounds, quick, version["load_s"], version["quarrow"]
  printf "Each cell: median over the rounds (smallest–largest). Every request is a new connection " \
         "(HTTP/1.0 GET, read to the close); MB = 10^6 bytes of body.\n\n"

  header("Workload")
  row("1 KiB, C=1, req/s", "1k_c1", "rps", 0)
  row("1 KiB, C=1, server CPU per request, µs", "1k_c1", "srv_cpu_us_per_req", 1)
  row("1 KiB, C=2, req/s", "1k_c2", "rps", 0)
  row("1 KiB, C=2, server CPU per request, µs", "1k_c2", "srv_cpu_us_per_req", 1)
  row("1 KiB, C=8, req/s", "1k_c8", "rps", 0)
  row("1 KiB, C=8, server CPU per request, µs", "1k_c8", "srv_cpu_us_per_req", 1)
  slow_row("1 KiB, C=8, requests slower than 0.4 s (all rounds)", "1k_c8")
  if (any_slow("1k_c2")) slow_row("1 KiB, C=2, requests slower than 0.4 s (all rounds)", "1k_c2")
  row("64 KiB, C=2, req/s", "64k_c2", "rps", 0)
  row("64 KiB, C=2, server CPU per request, µs", "64k_c2", "srv_cpu_us_per_req", 1)
  if (any_slow("64k_c2")) slow_row("64 KiB, C=2, requests slower than 0.4 s (all rounds)", "64k_c2")
  row("64 MiB, C=1, MB/s", "64m_c1", "mbps", 0)
  row("64 MiB, C=1, server CPU per request, ms", "64m_c1", "srv_cpu_us_per_req", 1, 1 / 1000)
  row("busy host, 1 KiB, C=1, req/s", "loaded_1k_c1", "rps", 0)
  row("busy host, 1 KiB, C=1, server CPU per request, µs", "loaded_1k_c1", "srv_cpu_us_per_req", 1)
  row("two processors, 1 KiB, C=1, req/s", "two_cpus_1k_c1", "rps", 0)
  row("two processors, 1 KiB, C=1, server CPU per request, µs", "two_cpus_1k_c1", "srv_cpu_us_per_req", 1)
  row("two processors, 1 KiB, C=2, req/s", "two_cpus_1k_c2", "rps", 0)
  row("two processors, 1 KiB, C=2, server CPU per request, µs", "two_cpus_1k_c2", "srv_cpu_us_per_req", 1)
  row("two processors, 64 KiB, C=2, req/s", "two_cpus_64k_c2", "rps", 0)
  row("two processors, 64 KiB, C=2, server CPU per request, µs", "two_cpus_64k_c2", "srv_cpu_us_per_req", 1)
  row("page of 30 images in Chromium, load event, ms (all loads)", "page", "page_ms", 0)
  row("steal during 1 KiB, C=1, %", "1k_c1", "steal_pct", 1)
  row("steal during the busy-host row, %", "loaded_1k_c1", "steal_pct", 1)
  row("steal during the two-processor row, %", "two_cpus_1k_c1", "steal_pct", 1)
  row("1 KiB, C=1, time per request, µs (mean)", "1k_c1", "mean_us", 0)
  row("1 KiB, C=1, p99 latency, µs", "1k_c1", "p99_us", 0)
  row("idle CPU over 5 s, ms (/proc/PID/stat)", "idle", "srv_cpu_ms", 0)
  row("idle CPU over 5 s, µs (schedstat)", "idle", "srv_sched_us", 0)
  row("resident memory at rest, MiB", "idle", "srv_rss_start_kib", 1, 1 / 1024)
  peak_row("resident memory, peak during 64 MiB, MiB", "64m_c1")
  row("of which anonymous, at the start of the 64 MiB run, MiB", "64m_c1", "srv_anon_start_kib", 1, 1 / 1024)
  row("of which anonymous, peak during 64 MiB, MiB", "64m_c1", "srv_anon_peak_kib", 1, 1 / 1024)
  row("of which file-backed (RssFile), peak during 64 MiB, MiB", "64m_c1", "srv_file_peak_kib", 1, 1 / 1024)
  row("of which shared (RssShmem: mapped tmpfs files), peak during 64 MiB, MiB", "64m_c1", "srv_shmem_peak_kib", 1, 1 / 1024)
  printf "| failed requests, all runs |"
  for (i = 1; i <= order_n; i++) if (order[i] in present) printf " %d |", failed[order[i]]
  printf "\n\n"

  if ("quarrow" in present && "nginx" in present) {
    printf "Targets (medians of this run; the worst round is quarrow's lowest ratio to nginx in one round):\n\n"
    printf "| Target | Figure | Verdict |\n|---|---:|---|\n"
    ratio_target("1 KiB, C=1: quarrow req/s ≥ 1.1 × nginx", "1k_c1", "rps", 1.1, 0)
    worst_target("1 KiB, C=1: worst round ≥ 1.0 × nginx", "1k_c1", 1.0)
    ratio_target("1 KiB, C=1: quarrow CPU per request ≤ 0.9 × nginx's", "1k_c1", "srv_cpu_us_per_req", 0.9, 1)
    ratio_target("1 KiB, C=2: quarrow req/s ≥ 1.0 × nginx", "1k_c2", "rps", 1.0, 0)
    ratio_target("64 KiB, C=2: quarrow req/s ≥ 0.9 × nginx", "64k_c2", "rps", 0.9, 0)
    ratio_target("64 KiB, C=2: quarrow CPU per request ≤ 1.5 × nginx's", "64k_c2", "srv_cpu_us_per_req", 1.5, 1)
    q = median("quarrow", "64m_c1", "mbps"); n = median("nginx", "64m_c1", "mbps")
    if (q != "" && n > 0) printf "| 64 MiB, C=1: quarrow MB/s ≥ 1.0 × nginx | %.2f× | %s |\n", q / n, verdict(q >= n)
    ratio_target("two processors, 1 KiB, C=1: quarrow req/s ≥ 1.0 × nginx", "two_cpus_1k_c1", "rps", 1.0, 0)
    ratio_target("two processors, 1 KiB, C=2: quarrow req/s ≥ 1.0 × nginx", "two_cpus_1k_c2", "rps", 1.0, 0)
    ratio_target("two processors, 64 KiB, C=2: quarrow req/s ≥ 0.9 × nginx", "two_cpus_64k_c2", "rps", 0.9, 0)
    ratio_target("busy host: quarrow req/s ≥ 0.9 × nginx", "loaded_1k_c1", "rps", 0.9, 0)
    file_target("trace to a file ≥ 0.9 × the req/s of /dev/null, 1 KiB C=1", "1k_c1", 0.9)
    file_target("trace to a file ≥ 0.9 × the req/s of /dev/null, 64 KiB C=2", "64k_c2", 0.9)
    slow_target("1 KiB, C=2: no request slower than 0.4 s", "1k_c2")
    slow_target("64 KiB, C=2: no request slower than 0.4 s", "64k_c2")
    if ("before" in present) {
      before_target("1 KiB, C=1: req/s no lower than the build before", "1k_c1", "rps")
      before_target("1 KiB, C=2: req/s no lower than the build before", "1k_c2", "rps")
      before_target("1 KiB, C=8: req/s no lower than the build before", "1k_c8", "rps")
      before_target("64 KiB, C=2: req/s no lower than the build before", "64k_c2", "rps")
      before_target("64 MiB, C=1: MB/s no lower than the build before", "64m_c1", "mbps")
      before_target("busy host: req/s no lower than the build before", "loaded_1k_c1", "rps")
      q = median("quarrow", "page", "page_ms"); n = median("before", "page", "page_ms")
      if (q != "" && n > 0) printf "| page of 30 images: load no slower than the build before | %.0f ms against %.0f ms | %s |\n", q, n, verdict(q <= n)
    }
    q = high("quarrow", "idle", "srv_cpu_ms")
    if (q != "") printf "| idle: 0 ms CPU over 5 s | %s ms at most | %s |\n", q, verdict(q == 0)
    q = high("quarrow", "idle", "srv_rss_start_kib")
    if (q != "") printf "| resident at rest ≤ 4 MiB | %.2f MiB at most | %s |\n", q / 1024, verdict(q <= 4096)
    if (has("quarrow", "64m_c1", "srv_rss_peak_kib")) {
      worst = 0
      for (k = 1; k <= count["quarrow" SUBSEP "64m_c1" SUBSEP "srv_rss_peak_kib"]; k++) {
        p = peak_of_round("quarrow", "64m_c1", k)
        if (p > worst) worst = p
      }
      printf "| peak during 64 MiB ≤ file + 8 MiB (72 MiB) | %.1f MiB at most | %s |\n", worst / 1024, verdict(worst <= 72 * 1024)
    }
    if (has("quarrow", "64m_c1", "srv_anon_peak_kib")) {
      worst = 0
      for (k = 1; k <= count["quarrow" SUBSEP "64m_c1" SUBSEP "srv_anon_peak_kib"]; k++) {
        p = values["quarrow" SUBSEP "64m_c1" SUBSEP "srv_anon_peak_kib", k] - values["quarrow" SUBSEP "64m_c1" SUBSEP "srv_anon_start_kib", k]
        if (p > worst) worst = p
      }
      printf "| anonymous memory during 64 MiB ≤ its start + 16 MiB | +%.1f MiB at most | %s |\n", worst / 1024, verdict(worst <= 16 * 1024)
    }
    printf "\n"
  }

  if (has_any("1k_c1")) rounds_table("Quiet host, 1 KiB, C=1.", "1k_c1")
  if (has_any("loaded_1k_c1")) rounds_table("Busy host (one busy loop per processor beside the servers), 1 KiB, C=1.", "loaded_1k_c1")
  if (has_any("two_cpus_1k_c1")) rounds_table("Two processors (servers and client held to processors 0 and 1), 1 KiB, C=1.", "two_cpus_1k_c1")
  if (has_any("two_cpus_1k_c2")) rounds_table("Two processors, 1 KiB, C=2.", "two_cpus_1k_c2")
  if (has_any("two_cpus_64k_c2")) rounds_table("Two processors, 64 KiB, C=2.", "two_cpus_64k_c2")

  curve_table("Time per request against file size, C=1: mean µs (MB/s of body).", "File size",
              size_keys, "size", "mbps", 1)
  printf "\n"
  curve_table("Time per request against idle connections held open, 1 KiB, C=1: mean µs (p99).",
              "Idle connections", idle_keys, "idle", "p99_us", 0)
  printf "\n![req/s against concurrency](bench-rps.png)\n![MB/s against file size](bench-throughput.png)\n![time per request against idle connections](bench-idle-connections.png)\n"

  if (dat != "") {
    write_dat(dat "/rps.dat", "1 2 8", "c", "rps")
    write_dat(dat "/throughput.dat", size_keys, "size", "mbps")
    write_dat(dat "/idle.dat", idle_keys, "idle", "mean_us")
    file = dat "/series.gp"
    n = 0
    for (j = 1; j <= order_n; j++) if (order[j] in present) n++
    printf "nseries = %d\narray series_title[%d]\n", n, (n > 0 ? n : 1) > file
    n = 0
    for (j = 1; j <= order_n; j++) if (order[j] in present) printf "series_title[%d] = \"%s\"\n", ++n, title[order[j]] > file
    close(file)
  }
}
