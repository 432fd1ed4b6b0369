-- wrk script of the benchmark program: at the end of a run, one line that
-- wagbury_bench reads (latencies in microseconds, as wrk keeps them).
--   WAGBURY_WRK requests=N duration_us=N median_us=X p99_us=X rps=X errors=N status_errors=N

done = function(summary, latency, requests)
  local e = summary.errors
  local seconds = summary.duration / 1e6
  local rps = 0
  if seconds > 0 then rps = summary.requests / seconds end
  io.write(string.format(
    "WAGBURY_WRK requests=%d duration_us=%d median_us=%.1f p99_us=%.1f rps=%.2f errors=%d status_errors=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99), rps,
    e.connect + e.read + e.write + e.timeout, e.status))
end
