-- Spectral norm: float arithmetic in nested loops and calls.
local function eval_a(i, j)
  local ij = i + j
  return 1.0 / (math.floor(ij * (ij + 1) / 2) + i + 1)
end

local function mult_av(n, v, out)
  for i = 0, n - 1 do
    local s = 0.0
    for j = 0, n - 1 do s = s + eval_a(i, j) * v[j] end
    out[i] = s
  end
end

local function mult_atv(n, v, out)
  for i = 0, n - 1 do
    local s = 0.0
    for j = 0, n - 1 do s = s + eval_a(j, i) * v[j] end
    out[i] = s
  end
end

local function mult_atav(n, v, out, tmp)
  mult_av(n, v, tmp)
  mult_atv(n, tmp, out)
end

local function main(n)
  local u, v, tmp = {}, {}, {}
  for i = 0, n - 1 do u[i] = 1.0; v[i] = 0.0; tmp[i] = 0.0 end
  for _ = 1, 10 do
    mult_atav(n, u, v, tmp)
    mult_atav(n, v, u, tmp)
  end
  local vbv, vv = 0.0, 0.0
  for i = 0, n - 1 do
    vbv = vbv + u[i] * v[i]
    vv = vv + v[i] * v[i]
  end
  print(string.format('%.9f', (vbv / vv) ^ 0.5))
end

main(400)
