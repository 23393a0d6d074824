"""Reference values for the feature hash, in plain big-integer arithmetic.

Follows the hash step by step, independently of the C++ code, and prints the
constants pasted into test_hashing.cpp. Rerun with: python3 bucket_reference.py
"""

MASK = (1 << 64) - 1
M = 0x5851F42D4C957F2D
KEYS = [0x0123456789ABCDEF, 0xFEDCBA9876543210, 0x0F1E2D3C4B5A6978, 0x8796A5B4C3D2E1F0]
# 33 bytes, most of them above 0x7F so that a signed byte read would show.
TEXT = bytes((0x9D * i + 0xC3) & 0xFF for i in range(33))
LENGTHS = [0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33]
N_FEATURES = 1000003


def fold(x, y):
    p = x * y
    return (p & MASK) ^ (p >> 64)


def rotl(x, n):
    n %= 64
    return ((x << n) | (x >> (64 - n))) & MASK


def le(data, start, width):
    return int.from_bytes(data[start:start + width], "little")


def keyed_hash(keys, data):
    k0, k1, k2, k3 = keys
    n = len(data)
    pad = k0
    buffer = ((k1 + n) * M) & MASK

    def absorb(a, b):
        nonlocal buffer
        buffer = rotl((((buffer + pad) & MASK) ^ fold(a ^ k2, b ^ k3)), 23)

    if n == 0:
        absorb(0, 0)
    elif n == 1:
        absorb(data[0], data[0])
    elif n <= 3:
        absorb(le(data, 0, 2), data[n - 1])
    elif n <= 8:
        absorb(le(data, 0, 4), le(data, n - 4, 4))
    elif n <= 16:
        absorb(le(data, 0, 8), le(data, n - 8, 8))
    else:
        absorb(le(data, n - 16, 8), le(data, n - 8, 8))
        o = 0
        while n - o > 16:
            absorb(le(data, o, 8), le(data, o + 8, 8))
            o += 16
    buffer = fold(buffer ^ 0xFF, M)
    return rotl(fold(buffer, pad), buffer % 64)


if __name__ == "__main__":
    for n in LENGTHS:
        h = keyed_hash(KEYS, TEXT[:n])
        print(f"        {{{n}, 0x{h:016X}ULL, {h % N_FEATURES}u}},")
