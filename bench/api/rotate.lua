-- wrk script of the load check: every request takes the next path of
-- $VCJUKE_PATHS (separated by spaces) in turn; the session token and the
-- closing RESULT line are auth.lua's.
local dir = debug.getinfo(1, "S").source:sub(2):match("(.*/)") or "./"
dofile(dir .. "auth.lua")

local paths = {}
for p in string.gmatch(os.getenv("VCJUKE_PATHS") or "/", "%S+") do
  paths[#paths + 1] = p
end
local next_path = 0

function request()
  next_path = next_path % #paths + 1
  return wrk.format(nil, paths[next_path])
end
