-- Sieve of Eratosthenes: array indexing and stores.
local function sieve(n)
  local flags = {}
  for i = 0, n do flags[i] = 1 end
  flags[0] = 0; flags[1] = 0
  local i = 2
  while i * i <= n do
    if flags[i] ~= 0 then
      local j = i * i
      while j <= n do flags[j] = 0; j = j + i end
    end
    i = i + 1
  end
  local count = 0
  for k = 0, n do count = count + flags[k] end
  return count
end

local total = 0
for _ = 1, 50 do total = total + sieve(200000) end
print(total)
