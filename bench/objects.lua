-- Objects: instances with metatables, field access and method calls.
local Point = {}
Point.__index = Point
function Point.new(x, y) return setmetatable({x = x, y = y}, Point) end
function Point:add(other) return Point.new(self.x + other.x, self.y + other.y) end
function Point:dot(other) return self.x * other.x + self.y * other.y end

local Counter = {}
Counter.__index = Counter
function Counter.new() return setmetatable({n = 0}, Counter) end
function Counter:bump(k)
  self.n = (self.n + k) % 1000003
  return self.n
end

local function main(iters)
  local c = Counter.new()
  local p, q = Point.new(1, 2), Point.new(3, 4)
  local acc = 0
  for i = 0, iters - 1 do
    local r = p:add(q)
    acc = (acc + r:dot(p)) % 1000003
    c:bump(i % 7)
  end
  print(acc .. ' ' .. c.n)
end

main(2000000)
