-- wrk script for the quarrow benchmark. The scenario, table and credentials
-- come from the environment (bench/run.sh sets them):
--   BENCH_SCENARIO  health | ping | tools_list | select_pk | select_page | insert | transaction
--   BENCH_SCHEMA, BENCH_TABLE, BENCH_LOG_TABLE, BENCH_ROWS, BENCH_AUTH (the Authorization value)
-- Every response is checked: a tool result must say "isError":false, other
-- answers must carry a "result" (or be "ok" for /health). done() prints one
-- line: RESULT <req/s> <p50 us> <p99 us> <errors> <requests>.

local scenario = os.getenv("BENCH_SCENARIO") or "health"
local schema = os.getenv("BENCH_SCHEMA") or "main"
local tbl = os.getenv("BENCH_TABLE") or "bench_items"
local log_tbl = os.getenv("BENCH_LOG_TABLE") or "bench_log"
local nrows = tonumber(os.getenv("BENCH_ROWS") or "10000")
local auth = os.getenv("BENCH_AUTH") or ""

local function rpc(method, params)
  return '{"jsonrpc":"2.0","id":1,"method":"' .. method .. '","params":' .. params .. '}'
end

local function tool(name, args)
  return rpc("tools/call", '{"name":"' .. name .. '","arguments":' .. args .. '}')
end

local function target()
  return '"schema":"' .. schema .. '","table":"' .. tbl .. '"'
end

-- Builders of a body for a random key, for the scenarios whose body varies.
local bodies = {
  select_pk = function(k)
    return tool("db_select", '{' .. target() .. ',"filters":{"id":' .. k .. '}}')
  end,
  select_page = function(k)
    return tool("db_select", '{' .. target() .. ',"filters":{"id":{"gte":' .. k ..
      '}},"order_by":[{"column":"id"}],"limit":100}')
  end,
  insert = function(k)
    return tool("db_insert", '{' .. target() .. ',"values":{"name":"bench-' .. k ..
      '","price":' .. k .. '.5,"stock":' .. (k % 100) .. ',"active":true,"meta":{"n":' .. k .. '}}}')
  end,
  transaction = function(k)
    local log = '"schema":"' .. schema .. '","table":"' .. log_tbl .. '"'
    return tool("db_transaction", '{"operations":[' ..
      '{"operation":"insert",' .. log .. ',"values":{"item_id":' .. k .. ',"note":"tx"}},' ..
      '{"operation":"update",' .. target() .. ',"values":{"stock":' .. (k % 50) .. '},"filters":{"id":' .. k .. '}},' ..
      '{"operation":"delete",' .. log .. ',"filters":{"item_id":' .. k .. '}}]}')
  end,
}

local expect
if scenario == "health" then
  wrk.method = "GET"
  wrk.path = "/health"
  expect = "^ok$"
else
  wrk.method = "POST"
  wrk.path = "/mcp"
  wrk.headers["Content-Type"] = "application/json"
  wrk.headers["Authorization"] = auth
  if scenario == "ping" then
    wrk.body = rpc("ping", "{}")
    expect = '"result":{}'
  elseif scenario == "tools_list" then
    wrk.body = rpc("tools/list", "{}")
    expect = '"result":{"tools":%['
  elseif bodies[scenario] then
    local make = bodies[scenario]
    expect = '"isError":false'
    -- Page selects start low enough to return a full page.
    local top = scenario == "select_page" and math.max(1, nrows - 99) or nrows
    request = function()
      return wrk.format(nil, nil, nil, make(math.random(1, top)))
    end
  else
    error("unknown BENCH_SCENARIO " .. scenario)
  end
end

bad = 0
first_bad = nil
response = function(status, headers, body)
  if status ~= 200 or not string.find(body or "", expect) then
    bad = bad + 1
    if first_bad == nil then first_bad = status .. " " .. string.sub(body or "", 1, 300) end
  end
end

local threads = {}
setup = function(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

init = function(args)
  math.randomseed(os.time() + (id or 0) * 7919)
end

done = function(summary, latency, requests)
  local errs = summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.status + summary.errors.timeout
  local wrong, sample = 0, nil
  for _, t in ipairs(threads) do
    wrong = wrong + (t:get("bad") or 0)
    sample = sample or t:get("first_bad")
  end
  local rps = summary.requests / (summary.duration / 1e6)
  io.write(string.format("RESULT %.1f %d %d %d %d\n", rps, latency:percentile(50),
    latency:percentile(99), errs + wrong, summary.requests))
  if sample then io.write("FIRST_BAD " .. string.gsub(sample, "\n", " ") .. "\n") end
end
