-- Tables with string keys: building, lookup, update and deletion.
local function main(n, rounds)
  local keys = {}
  for i = 0, n - 1 do keys[#keys + 1] = 'key' .. i end
  local total = 0
  for _ = 1, rounds do
    local d = {}
    for _, k in ipairs(keys) do d[k] = #k end
    for _, k in ipairs(keys) do total = total + d[k] end
    for _, k in ipairs(keys) do
      if d[k] ~= nil then d[k] = d[k] + 1 end
    end
    local i = 0
    local count = 0
    for _, k in ipairs(keys) do
      if i % 3 == 0 then d[k] = nil end
      i = i + 1
    end
    for _ in pairs(d) do count = count + 1 end
    total = total + count
  end
  print(total)
end

main(50000, 40)
