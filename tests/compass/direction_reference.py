#!/usr/bin/env python3
"""Independent model of the orientation solver's integer arithmetic.

Recomputes the golden rows of tests/compass/test_direction.cpp
(kGoldenCases) from the rules of the arithmetic, written separately from
the C++ code: Python integers with explicit 16- and 32-bit cuts, the
primitive functions in their plain bit-serial form, the tables from their
defining formulas. Run it to print the rows:

    python3 tests/compass/direction_reference.py
"""
import math


def cut16(v):
    v &= 0xFFFF
    return v - 0x10000 if v >= 0x8000 else v


def wrap32(v):
    v &= 0xFFFFFFFF
    return v - 0x100000000 if v >= 0x80000000 else v


def rnd(v, n):
    return (v >> n) + ((v >> (n - 1)) & 1)


INV_SQRT = [min(32767, round(32768 / math.sqrt(1 + k / 16))) for k in range(49)]
SIN = [0] + [round(32767 * math.sin(math.radians(k - 0.5))) for k in range(1, 91)]
TAN = [math.floor(32767 * math.tan(math.radians(k + 0.5))) for k in range(45)]


def sqrt_(x):
    if x < 0:
        return 0
    return cut16(math.isqrt(x & 0xFFFFFFFF))


def norm32(x):
    if x == 0:
        return 31
    n = 0
    while (x > 0 and x < 2**30) or (x < 0 and x >= -2**30):
        x *= 2
        n += 1
    return n


def norm16(x):
    if x == 0:
        return 15
    n = 0
    while (x > 0 and x < 16384) or (x < 0 and x >= -16384):
        x = cut16(x * 2)
        n += 1
    return n


def inv_sqrt(x):
    if x <= 0:
        return 2**30, 0
    n = norm32(x)
    s = 30 - n
    xp = x << n
    if s % 2 == 0:
        xp >>= 1
    e = (s >> 1) + 1
    i = (xp >> 25) - 16
    f = (xp >> 10) & 0x7FFF
    v = INV_SQRT[i] * 32768 - (INV_SQRT[i] - INV_SQRT[i + 1]) * f
    return (v * 2) >> e, e


def div_q15(a, b):
    q = 0
    for _ in range(15):
        a *= 2
        q *= 2
        if a >= b:
            q += 1
            a -= b
    return q


def div_exp(a, b):
    na, nb = norm16(a), norm16(b)
    ap, bp = cut16(a << na), cut16(b << nb)
    if ap <= bp:
        e = na - nb
    else:
        ap >>= 1
        e = na - nb - 1
    return div_q15(ap, bp), e


def atan_ratio(r):
    if r <= 284:
        return (div_q15(r, 285) + 512) >> 10
    if r >= 32200:
        return 2848 + ((div_q15(r - 32200, 567) + 512) >> 10)
    for i in range(1, 45):
        if TAN[i - 1] <= r < TAN[i]:
            q = div_q15(r - TAN[i - 1], TAN[i] - TAN[i - 1])
            return 64 * i - 32 + ((q + 256) >> 9)
    return 0


def atan2_(x, y):
    x = -32767 if x == -32768 else x
    y = -32767 if y == -32768 else y

    def at(p, q):
        m, e = div_exp(p, q)
        return atan_ratio(m >> e)

    h = -1
    if y > 0 and x >= y:
        h = at(y, x)
    elif 0 <= x < y:
        h = 5760 - at(x, y)
    elif x < 0 and -x <= y:
        h = 5760 + at(-x, y)
    elif y >= 0 and -x > y:
        h = 11520 - at(y, -x)
    elif x <= y < 0:
        h = 11520 + at(-y, -x)
    elif y < x <= 0:
        h = 17280 - at(-x, -y)
    elif x > 0 and y <= -x:
        h = 17280 + at(x, -y)
    elif y <= 0 and y > -x:
        h = 23040 - at(-y, x)
    return 0 if h == 23040 else h


def wrap_angle(a, mode):
    r = a % 23040
    if mode == 1 and r >= 11520:
        r -= 23040
    return r


def sin_(a):
    b = wrap_angle(a, 0)
    neg = b > 11520
    if neg:
        b -= 11520
    c = 11520 - b if b > 5760 else b
    k = (c + 31) >> 6
    if k == 0:
        r = (286 * c) >> 5
    elif k <= 89:
        r = (SIN[k + 1] * (c + 32 - 64 * k) + SIN[k] * (64 * k + 32 - c)) >> 6
    else:
        r = (32767 * (c - 5728) + 32766 * (5760 - c)) >> 5
    return -r if neg else r


def cos_(a):
    return sin_(a - 17280 if a >= 17280 else a + 5760)


def normalize(v):
    x, y, z = v
    if x == -32768 or x * x + y * y > 2**30 - 1 or x * x + y * y + z * z > 2**30 - 1:
        return None
    q = x * x + y * y + z * z
    u, e = inv_sqrt(q)
    m = cut16(u >> (16 - e))
    s = e + 3
    return [max(-2048, min(2048, cut16((m * c + (1 << (s - 1))) >> s))) for c in v], sqrt_(q)


def layout(v, m):
    return [max(-32768, min(32767, wrap32(sum(m[3 * i + j] * v[j] for j in range(3)))))
            for i in range(3)]


def direction(hvec, avec, dvec, hl, al):
    """Returns (result, outputs) with None for an output left unwritten."""
    out = dict(yaw=None, dip=None, hnorm=None, hhoriz=None, anorm=None, pitch180=None,
               pitch90=None, roll180=None, roll90=None)
    h, a = list(hvec), list(avec)
    nh, na = normalize(h), normalize(a)
    if nh:
        h, out["hnorm"] = nh
    if na:
        a, out["anorm"] = na
    res = 3 if nh else 2
    if not na:
        res = 0
    hx, hy, hz = layout(h, hl)
    ax, ay, az = layout(a, al)
    R = [0] * 9
    R[3] = cut16(rnd(wrap32(az * hy - ay * hz), 8))
    R[4] = cut16(rnd(wrap32(ax * hz - az * hx), 8))
    R[5] = cut16(rnd(wrap32(ay * hx - ax * hy), 8))
    R[0] = cut16(rnd(wrap32(ay * R[5] - az * R[4]), 11))
    R[1] = cut16(rnd(wrap32(az * R[3] - ax * R[5]), 11))
    R[2] = cut16(rnd(wrap32(ax * R[4] - ay * R[3]), 11))
    R[6], R[7], R[8] = cut16(-8 * ax), cut16(-8 * ay), cut16(-8 * az)
    q = wrap32(R[3] ** 2 + R[4] ** 2 + R[5] ** 2)
    u, e = inv_sqrt(q)
    s = cut16(rnd(u, 16 - e) if 16 - e > 0 else u)
    for i in (3, 4, 5, 0, 1, 2):
        R[i] = cut16(rnd(R[i] * s, e) if e > 0 else R[i] * s)
    t = [16384 + R[0] + R[4] + R[8], 16384 + R[0] - R[4] - R[8],
         16384 - R[0] + R[4] - R[8], 16384 - R[0] - R[4] + R[8]]
    Q = [0 if v <= 0 else 16384 if v > 65535 else sqrt_(v * 4096) for v in t]
    big, best = 0, max(Q[0], 0)
    for j in (1, 2, 3):
        if Q[j] > best:
            big, best = j, Q[j]
    table = [[1, R[5] - R[7], R[6] - R[2], R[1] - R[3]],
             [R[5] - R[7], 1, R[3] + R[1], R[2] + R[6]],
             [R[6] - R[2], R[3] + R[1], 1, R[7] + R[5]],
             [R[1] - R[3], R[2] + R[6], R[7] + R[5], 1]]
    sg = table[big]
    for j in (1, 2, 3):
        if (sg[0] >= 0 and sg[j] < 0) or (sg[0] < 0 and sg[j] > 0):
            Q[j] = -Q[j]
    if dvec == [0, 0, 0]:
        phi = 0 if R[2] == 0 and R[5] == 0 else atan2_(R[2], R[5])
        sp, cp = sin_(phi), cos_(phi)
        theta = atan2_(R[8], cut16((R[2] * cp + R[5] * sp + 16384) >> 15))
        psi = -1
        if theta != -1:
            psi = atan2_(cut16((R[4] * cp - R[1] * sp + 16384) >> 15),
                         cut16((R[3] * cp - R[0] * sp + 16384) >> 15))
        if psi == -1:
            res &= ~1
        else:
            out["yaw"] = wrap_angle(-psi - phi, 0)
    else:
        dx, dy, dz = dvec
        n = cut16((wrap32(dx * R[0] + dy * R[1] + dz * R[2]) + 64) >> 7)
        w = cut16(-((wrap32(dx * R[3] + dy * R[4] + dz * R[5]) + 64) >> 7))
        out["yaw"] = atan2_(n, w)
        if out["yaw"] == -1:
            res &= ~1
    c = (wrap32(ax * hx + ay * hy + az * hz) + 64) >> 7
    c16 = cut16(c)
    d = atan2_(sqrt_(2**30 - c16 * c16), c16)
    if d > 5760:
        d -= 23040
    if c >= 32768:
        d = 5760
    elif c == 0:
        d = 0
    elif c <= -32768:
        d = -5760
    out["dip"] = d
    out["hhoriz"] = cut16(rnd((out["hnorm"] or 0) * cos_(d), 15))
    p = atan2_(sqrt_(wrap32(R[7] ** 2 + R[8] ** 2)), cut16(-R[6]))
    out["pitch90"] = p
    if p == -1:
        return res & ~2, out, R, Q
    p90 = wrap_angle(p, 1)
    r90 = wrap_angle(atan2_(sqrt_(wrap32(R[6] ** 2 + R[8] ** 2)), R[7]), 1)
    out["pitch90"], out["roll90"] = p90, r90

    def mirror(v):
        return 11520 - v if v >= 0 else -11520 - v

    out["pitch180"] = p90 if R[8] >= 0 else mirror(p90)
    out["roll180"] = r90 if R[8] >= 0 else mirror(r90)
    return res, out, R, Q


IDENTITY = [1, 0, 0, 0, 1, 0, 0, 0, 1]
# Device (x, y, z) -> (y, -z, -x), a proper rotation (kTurnedMount in the test).
TURNED = [0, 1, 0, 0, 0, -1, -1, 0, 0]
LAYOUT_NAMES = {tuple(IDENTITY): "kIdentity", tuple(TURNED): "kTurnedMount"}

# (name, hvec, avec, dvec[, layout]): general orientations where every
# rounding counts, and the two parallel cases whose cosine is exactly 1.0.
CASES = [
    ("tilted_north_east", [613, -212, -705], [-123, 301, -640], [0, 0, 0]),
    ("steep_pitch_south", [-508, 90, -690], [655, -40, -298], [0, 0, 0]),
    ("on_edge_west", [140, 820, 310], [-35, 700, -150], [0, 0, 0]),
    ("inverted_tilted", [-402, 377, 611], [88, -205, 688], [0, 0, 0]),
    ("small_vectors", [7, -3, -9], [1, 2, -6], [0, 0, 0]),
    ("dvec_tilted", [613, -212, -705], [-123, 301, -640], [3, -5, 2]),
    ("dvec_inverted", [-402, 377, 611], [88, -205, 688], [-7, 1, 0]),
    # y and z of the quaternion come out equal: the lower index decides.
    ("equal_elements", [-400, -400, 0], [0, 720, 0], [0, 0, 0]),
    ("equal_elements_upside_down", [0, -720, -720], [0, 0, 300], [0, 0, 0]),
    # Orientations where the rounding of psi's two arguments shows in the yaw.
    ("yaw_rounding_psi_x", [375, -377, 619], [14, 694, 615], [0, 0, 0]),
    ("yaw_rounding_psi_y", [-712, -261, 504], [-72, -93, -357], [0, 0, 0]),
    ("turned_mount", [613, -212, -705], [-123, 301, -640], [0, 0, 0], TURNED),
    ("parallel_on_axis", [0, 0, -720], [0, 0, -720], [0, 0, 0]),
    ("antiparallel_on_axis", [0, 0, 720], [0, 0, -720], [0, 0, 0]),
]


def main():
    for name, h, a, d, *rest in CASES:
        m = rest[0] if rest else IDENTITY
        res, o, R, Q = direction(h, a, d, m, m)
        vals = [o[k] if o[k] is not None else "kKeep" for k in
                ("yaw", "dip", "hnorm", "hhoriz", "anorm", "pitch180", "pitch90", "roll180",
                 "roll90")]
        lay = LAYOUT_NAMES[tuple(m)]
        print('    {"%s", {%s}, {%s}, {%s}, %s, %s,\n     %d, %s,\n     {%s},\n     {%s}},' % (
            name, ", ".join(map(str, h)), ", ".join(map(str, a)), ", ".join(map(str, d)),
            lay, lay, res, ", ".join(map(str, vals)), ", ".join(map(str, R)), ", ".join(map(str, Q))))
    # Vectors whose scaled component reaches 2049 before the clamp.
    found = []
    for x in range(1, 40000, 7):
        x = min(x, 32767)
        u, e = inv_sqrt(x * x)
        m = cut16(u >> (16 - e))
        s = e + 3
        if cut16((m * x + (1 << (s - 1))) >> s) > 2048:
            found.append(x)
            if len(found) == 3:
                break
    print("axis lengths scaled to 2049 before the clamp:", found)


if __name__ == "__main__":
    main()
