-- Strings: concatenation, slicing, repetition and comparison.
local function main(rounds)
  local total = 0
  for _ = 1, rounds do
    local s = ''
    for i = 0, 1999 do s = s .. string.char(97 + i % 26) end
    local parts = {}
    local i = 0
    while i < #s do
      parts[#parts + 1] = s:sub(i + 1, i + 7)
      i = i + 7
    end
    for _, p in ipairs(parts) do
      if p < 'm' then total = total + #p end
    end
    local t = string.rep('ab', 500)
    total = (total + #t:sub(101, 900)) % 1000003
  end
  print(total)
end

main(1000)
