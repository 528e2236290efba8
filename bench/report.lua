-- wrk script: prints one machine-readable line with the run's totals when wrk is done.
done = function(summary, latency, requests)
  local errors = summary.errors
  io.write(string.format(
    "KOVRA-BENCH {\"requests\": %d, \"bytes\": %d, \"duration_us\": %d, \"connect_errors\": %d, " ..
    "\"read_errors\": %d, \"write_errors\": %d, \"status_errors\": %d, \"timeouts\": %d, " ..
    "\"p50_us\": %d, \"p99_us\": %d}\n",
    summary.requests, summary.bytes, summary.duration, errors.connect, errors.read, errors.write,
    errors.status, errors.timeout, latency:percentile(50), latency:percentile(99)))
end
