-- Integer loops with arithmetic on locals.
local function run(n, m)
  local total = 0
  local i = 0
  while i < n do
    local j = 0
    while j < m do
      total = (total + i * j) % 1000003
      j = j + 1
    end
    i = i + 1
  end
  return total
end
print(run(40000, 1000))
