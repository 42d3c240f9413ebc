#!/usr/bin/env bash
# Peak memory of the ZIP entry decoders beside the bound they are held to:
#   1. archives whose headers declare a state past the bound (a 4 GiB LZMA dictionary, a
#      1.5 GiB XZ dictionary, a 2 GiB Zstandard window, a 255 MiB PPMd model): each must be
#      refused at once, its peak far below the bound;
#   2. 7-Zip's output at each of LEVELS (default 9, its strongest) in each of its ZIP methods on
#      a dump of DUMP_MB: the dictionary or model that 7-Zip wrote, the outcome, the peak and
#      the time.
# Each archive goes through korvane_extract (the whole extraction stage, writing the file)
# under /usr/bin/time.
# Usage: bench/decoder_memory.sh [DUMP_MB [LEVELS]]   (DUMP_MB defaults to 300:
# past 256 MiB, below which 7-Zip shrinks its dictionary to the input; LEVELS e.g. "7 8 9")
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" time
build=${KORVANE_BUILD_DIR:-$root/build}
size=${1:-300}
levels=${2:-9}
data="$root/bench-data"
work="$data/decoders"
mkdir -p "$work/run"

dump="$data/dump-$size.sql"
[ -f "$dump" ] || "$build/korvane_gen_dump" "$size" "$dump"

# 1. Forged headers, on a small entry: make_zip.py's payload with the declared state changed.
forged_text="$work/forged.sql"
head -c 200000 "$dump" >"$forged_text"
python3 - "$root/tests/fixtures" "$forged_text" "$work" <<'PY'
import struct, sys, zlib
sys.path.insert(0, sys.argv[1])
import make_zip

def lzma_4gib(body):  # dictionary size after the version and properties' size
    return body[:5] + b"\xff\xff\xff\xff" + body[9:]

def xz_1_5gib(body):  # LZMA2 dictionary byte 37: 3 << 29; the block header's CRC-32 redone
    size = (body[12] + 1) * 4
    header = bytearray(body[12:12 + size])
    header[4] = 37
    header[-4:] = struct.pack("<I", zlib.crc32(header[:-4]))
    return body[:12] + bytes(header) + body[12 + size:]

def zstd_2gib(body):  # window descriptor of the first frame: 2^31
    assert body[4] & 0x20 == 0, "a single-segment frame has no window descriptor"
    return body[:5] + b"\xa8" + body[6:]

def ppmd_255mib(body):  # model memory 255 MiB, order 6, restore method 0
    return struct.pack("<H", 5 | 254 << 4) + body[2:]

compress = make_zip.compress
for method, forge in [("lzma", lzma_4gib), ("xz", xz_1_5gib), ("zstd", zstd_2gib),
                      ("ppmd", ppmd_255mib)]:
    if method == "zstd":
        # zstd writes a window descriptor only when it does not know the size: pipe the text.
        import subprocess
        make_zip.compress = lambda m, d: (forge(subprocess.run(
            ["sh", "-c", "cat | zstd -q -c -3"], input=d, check=True,
            stdout=subprocess.PIPE).stdout), 0)
    else:
        make_zip.compress = lambda m, d, forge=forge: (lambda b, f: (forge(b), f))(*compress(m, d))
    make_zip.write(f"{sys.argv[3]}/forged-{method}.zip", {"entries": [
        {"name": "world.sql", "src": sys.argv[2], "method": method}]})
PY

# 2. 7-Zip at each level in each method, made once per dump size and level.
sevenzip=()
for level in $levels; do
  for method in BZip2 LZMA PPMd XZ; do
    archive="$work/7z-mx$level-$method-$size.zip"
    sevenzip+=("$archive")
    [ -f "$archive" ] && continue
    rm -rf "$work/stage" && mkdir -p "$work/stage"
    ln "$dump" "$work/stage/world.sql" 2>/dev/null || cp "$dump" "$work/stage/world.sql"
    echo "Compressing $size MB with 7-Zip -mx=$level -mm=$method..." >&2
    (cd "$work/stage" && 7z a -tzip "-mx=$level" "-mm=$method" "$archive" world.sql >/dev/null)
    rm -rf "$work/stage"
  done
done

# What the archive's entry declares: its method and the state that its header sizes.
settings() {
  python3 - "$1" <<'PY'
import struct, sys, zipfile
path = sys.argv[1]
info = zipfile.ZipFile(path).infolist()[0]
with open(path, "rb") as f:
    f.seek(info.header_offset)
    local = f.read(30)
    f.seek(info.header_offset + 30 + sum(struct.unpack("<HH", local[26:30])))
    d = f.read(64)
mib = lambda n: f"{n / 2**20:g} MiB"
m = info.compress_type
if m == 12:
    print(f"bzip2, {d[3] - 48}00k blocks")
elif m == 14:
    print(f"LZMA, dictionary {mib(struct.unpack('<I', d[5:9])[0])}")
elif m == 95:
    b = d[16]
    print(f"XZ, dictionary {mib((2 | b & 1) << (b // 2 + 11))}")
elif m == 93:
    w = d[5]
    print(f"Zstandard, window {mib((1 << (w >> 3) + 10) * (8 + (w & 7)) // 8)}")
elif m == 98:
    p = struct.unpack("<H", d[:2])[0]
    print(f"PPMd, order {(p & 15) + 1}, model {mib((((p >> 4) & 0xFF) + 1) << 20)}")
else:
    print(f"method {m}")
PY
}

run() {  # run ARCHIVE -> "outcome|peak_kb|seconds"
  local out rss status
  rm -f "$work/run/world.sql"
  set +e
  out=$(cd "$work/run" && /usr/bin/time -o "$work/time.txt" -f "%M|%e" "$build/korvane_extract" "$1" 2>&1)
  status=$?
  set -e
  rss=$(tail -n 1 "$work/time.txt")
  if [ "$status" -eq 0 ]; then out=decoded; else out=$(grep -m1 '^Error: ' <<<"$out" || echo "$out"); fi
  echo "${out#Error: }|$rss"
}

echo "Model name: $(lscpu | sed -n 's/^Model name: *//p')"
echo "Decoder memory bound: 192 MiB; tool: korvane_extract; 7-Zip inputs: a dump of $size MB, -mx=${levels// /,}"
printf '%-26s %-30s %9s %8s  %s\n' archive declares peak_MiB seconds outcome
for archive in "$work"/forged-{lzma,xz,zstd,ppmd}.zip "${sevenzip[@]}"; do
  IFS='|' read -r outcome rss seconds < <(run "$archive")
  printf '%-26s %-30s %9.1f %8.2f  %s\n' "$(basename "$archive")" "$(settings "$archive")" \
    "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" "$seconds" "$outcome"
done
rm -rf "$work/run"
