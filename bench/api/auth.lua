-- wrk script of the API benchmarks: sends every request with the session
-- token in $VCJUKE_TOKEN (none when unset, for the file server beside it)
-- and ends with one line the scripts read:
--   RESULT rps=<n> p50_ms=<n> p99_ms=<n> errors=<n> non2xx=<n> requests=<n>
-- errors counts connect, read, write and time-out errors; non2xx the replies
-- whose status is 400 or above.
local token = os.getenv("VCJUKE_TOKEN")
if token ~= nil and token ~= "" then
  wrk.headers["Authorization"] = "Bearer " .. token
end

function done(summary, latency, requests)
  local e = summary.errors
  local seconds = summary.duration / 1e6
  io.write(string.format(
    "RESULT rps=%.0f p50_ms=%.2f p99_ms=%.2f errors=%d non2xx=%d requests=%d\n",
    summary.requests / seconds, latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, e.connect + e.read + e.write + e.timeout, e.status,
    summary.requests))
end
