-- Binary trees: allocation-heavy recursion with tables.
local function make(d)
  if d == 0 then return {false, false} end
  d = d - 1
  return {make(d), make(d)}
end

local function check(t)
  local l, r = t[1], t[2]
  if not l then return 1 end
  return 1 + check(l) + check(r)
end

local function main(n)
  local maxdepth = n
  if maxdepth < 6 then maxdepth = 6 end
  local stretch = maxdepth + 1
  print(string.format('stretch tree of depth %d\t check: %d', stretch, check(make(stretch))))
  local long_lived = make(maxdepth)
  local d = 4
  while d <= maxdepth do
    local iters = math.floor(2 ^ (maxdepth - d + 4))
    local c = 0
    for _ = 1, iters do c = c + check(make(d)) end
    print(string.format('%d\t trees of depth %d\t check: %d', iters, d, c))
    d = d + 2
  end
  print(string.format('long lived tree of depth %d\t check: %d', maxdepth, check(long_lived)))
end

main(14)
