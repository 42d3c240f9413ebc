#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/. Run once after a
change here and commit the result; the runs themselves add nothing to these directories.
ZIP seeds are built with tests/fixtures/make_zip.py (7z is needed for the PPMd one)."""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_ZIP = os.path.join(HERE, "..", "tests", "fixtures", "make_zip.py")

W = "INSERT INTO `weenie` (`class_Id`, `class_Name`, `type`, `last_Modified`) VALUES "
F = "INSERT INTO `weenie_properties_float` (`object_Id`, `type`, `value`) VALUES "
I = "INSERT INTO `weenie_properties_int` (`object_Id`, `type`, `value`) VALUES "

# Lines for the row matcher: each table's tuples, the awkward shapes, and the non-ASCII
# digits and spaces that only the regular-expression engine classifies.
ROWS = [
    "(5,'Alpha',10,'2020-01-01 00:00:00'),(6,'Beta',6,'2020-01-01 00:00:00');",
    "(1,5,64,0.5),(2,5,166,1.25),(3,5,71,9),(4,5,65,-.25),(5,5,66,+1),(6,5,67,1e-3),(7,5,68,2.5E+10)",
    "(1,5,2,31),(2,5,3,7),(3,5,2,-1),(4,5,2,4294967296)",
    "(10,'A',10,NULL),(11,'B',10,'y')",
    "(9,'A',10,'x',5),(10,'B',10,'y')",
    "( 5,'Alpha',10,'x') (5 ,\t'Al\\'pha' ,\r10 , 'x') (5,'',10,'')",
    "(1 , 5 , 64 , 5. ) (1,5,64,.5e) (1,5,64,1e999 ) (1,5,64,--1) (1,5,64,1.2.3)",
    "(\u0661,'x',10,'y') (1,\uff15,2,3) (1,2,3,\u0967) (\U0001d7ce,2,3,4)",
    "(1,\u00a05,2,3) (1,5\u3000,2,3) (1,5,\u20282,3) (1,5,2,3\u2003) (1,5,2,3\u180e)",
    "(1,'\u00e9\u4e2d\U0001f600',10,'\u0085')(2,'a'\u00a0,\u300010\u2029,\u202f'b')",
    "((((1,2,3,4)))) ('(1,'a',10,'b')') (1,'a'),(2,'b',10,'c'),'d')",
    "(1,'x',10,'y')" * 4 + "(1,'x',10,'y'",
    # Statements as long as a dump's runs of plain tuples, which are read kilobytes at a time.
    ",".join("(%d,%d,%d,%d.%d)" % (i, 700 + i // 9, 64 + i % 9, i * 13, i % 7) for i in range(160)),
    ",".join("(%d,%d,%d,%d)" % (i, 700 + i // 9, 1 + i % 3, i * 13) for i in range(160)),
    # An integer statement of digits, commas and parentheses only, where the property's places
    # are looked for: a kept property with leading zeros, a tuple with a field too many, one
    # that begins twice, and a number of ten digits at the end.
    ",".join("(%d,%d,%s,%d)" % (i, 700 + i // 9, ("2", "002", "12", "20")[i % 4], i * 13)
             for i in range(200))
    + ",(7,8,1,2,3),((1,2,2,5),(9,9,2,4294967296)",
]

SCANS = [
    W + "(5,'Alpha',10,'2020-01-01 00:00:00'),(6,'Beta',6,'x');\n"
    + F + "(1,5,64,0.5),(2,5,166,1.25),(3,5,71,9);\n" + I + "(1,5,2,31),(2,5,3,7);\n",
    W.lower() + "(7,'Rat',10,'x');\r\n" + F.upper() + "(1,7,67,1e999);\r\n"
    + I + "(1,7,2,2);",
    W + "(1,'a',10,'b')\n(2,'c',10,'d');\n" + W.replace("` ", "`(") + "(3,'e',10,'f');\n",
    I + "(1,5,2,4294967296);\n",
    W + "(\u0661,'x',10,'y');\n",
    "-- " + W + "(8,'Comment',10,'x');\n" + W + F + "(9,'Both',10,'x');\n",
    (W + "(5,'A',10,'x');\n").encode() + b"\xff\xfe" + (F + "(1,5,64,0.5);\n").encode(),
    "",
    # A last line without its line feed, which the chunks may end right after.
    W + "(7,'Rat',10,'x');\n" + F + "(1,7,64,0.5)",
]

ZIPS = {
    "deflate": {"entries": [{"name": "world.sql", "text": SCANS[0]}]},
    "stored_dirs": {"entries": [{"name": "readme.txt", "text": "hi", "method": "stored"},
                                {"name": "d/world.sql", "text": SCANS[1], "method": "stored"},
                                {"name": "b.sql", "text": "x"}]},
    "bzip2": {"entries": [{"name": "dump.sql", "text": SCANS[0], "method": "bzip2"}]},
    "lzma": {"entries": [{"name": "dump.sql", "text": SCANS[0], "method": "lzma"}]},
    "xz": {"entries": [{"name": "dump.sql", "text": SCANS[0], "method": "xz"}]},
    "zstd": {"entries": [{"name": "dump.sql", "text": SCANS[0], "method": "zstd"}]},
    "ppmd": {"entries": [{"name": "dump.sql", "text": SCANS[0], "method": "ppmd"}]},
    "zip64": {"zip64": True, "entries": [{"name": "z.sql", "text": SCANS[1]}]},
    "traversal": {"entries": [{"name": "../world.sql", "text": "x", "method": "stored"},
                              {"name": "/abs/world.sql", "text": "x", "method": "stored"},
                              {"name": "d/../w.sql", "text": "x", "method": "stored"},
                              {"name": "WORLD.SQL", "text": "x", "method": "stored"}]},
    "encrypted": {"entries": [{"name": "a.txt", "text": "x", "encrypted": True},
                              {"name": "b.sql", "text": "y"}]},
    "bad_crc": {"entries": [{"name": "c.sql", "text": SCANS[0], "bad_crc": True}]},
    "unknown_method": {"entries": [{"name": "m.sql", "text": "x", "method": "stored",
                                    "method_id": 77}]},
    "cp437_utf8": {"entries": [{"name_hex": "82e0.sql".encode().hex(), "text": "x"},
                               {"name": "\u00e9\u4e2d.sql", "utf8": True, "text": "y"}]},
    "empty": {"entries": []},
}

RELEASES = [
    '{"assets":[{"browser_download_url":"https://example.org/a.zip","name":"a.zip"},'
    '{"browser_download_url":"u2","name":"b.zip"}],"tag_name":"v1","draft":false}',
    '{"assets":[]}',
    '{"assets":{"0":{"browser_download_url":"u","name":"n"}}}',
    '{"assets":[{"browser_download_url":"u\\u00e9\\ud83d\\ude00\\n","name":null}]}',
    '{"message":"Not Found","documentation_url":"https://docs.github.com/rest"}',
    '[1,-2.5e10,true,null,"x",{"a":[[]]}]',
    "<html>oops</html>",
    '{"assets":[{"size":18446744073709551615,"n":-9223372036854775808,"f":1e308}]}',
    '{"assets":[{"browser_download_url":"u","name":"a.zip","size":1234,"digest":'
    '"sha256:E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"}]}',
    '{"assets":[{"browser_download_url":"u","name":"a.zip","size":null,"digest":"sha512:00"}]}',
]

DOUBLES = [0.0, -0.0, 1.0, 0.1, 0.5, 30.0, 1e15, 1e16, 1e-5, 1e-6, 1.5e-7, 1.5e300,
           5e-324, 1.7976931348623157e308, 2.2250738585072014e-308, 123456789012345680.0,
           -0.00001234, float("inf"), float("-inf"), float("nan")]

ARGS = [
    ["korvane"],
    ["korvane", "-o", "-", "-b", "out.bin", "-i", "dump.zip", "-k"],
    ["/usr/bin/korvane", "--output=-", "--binary=-", "--input=a.sql", "--keep"],
    ["korvane", "-ofile.json", "-b=x", b"-i\xff\xfe"],
    ["korvane", "--outpt", "x"],
    ["korvane", "-k", "-k"],
    ["korvane", "--input"],
    ["korvane", "--keep=yes"],
    ["korvane", "--output", "--keep"],
    ["korvane", "-o", b"\xff"],
    ["korvane", "file.sql"],
    ["korvane", "-k", "--help"],
    ["korvane", "-V"],
    ["korvane", "--", "-h"],
    [],
    [b"\xff/korvane", "--bogus"],
]


# Text for the inflaters: a dump's lines, compressed as raw Deflate streams for the decoding
# target (after its piece-size byte), and as they are for the zlib comparison (after its
# level-and-strategy byte).
DEFLATE_TEXT = (W + "(5,'Alpha',10,'2020-01-01 00:00:00');\r\n" + F + "(1,5,64,0.5),(2,5,166,1.25);\r\n") * 40


def raw_deflate(data, level, strategy=0):
    import zlib
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    return c.compress(data) + c.flush()


def put(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def main():
    shutil.rmtree(os.path.join(HERE, "corpus"), ignore_errors=True)
    for n, row in enumerate(ROWS):
        put("row_matcher_fuzz", "row%02d" % n, row)
    for n, scan in enumerate(SCANS):
        # The first byte chooses the chunks of the second scan: a divisor of the dump's length
        # (top bit) or a small chunk, on one thread or two (next bit).
        control = bytes([(0x80 if n % 2 == 0 else 0) | (0x40 if n % 4 < 2 else 0) | n])
        put("scanner_fuzz", "dump%02d" % n, control + (scan.encode() if isinstance(scan, str) else scan))
    with tempfile.TemporaryDirectory() as tmp:
        for name, layout in ZIPS.items():
            layout_path = os.path.join(tmp, "layout.json")
            with open(layout_path, "w") as f:
                json.dump(layout, f)
            out = os.path.join(tmp, name + ".zip")
            subprocess.run([sys.executable, MAKE_ZIP, out, layout_path], check=True)
            with open(out, "rb") as f:
                put("zip_fuzz", name, f.read())
    for n, body in enumerate(RELEASES):
        put("release_answer_fuzz", "answer%02d" % n, body)
    for n, value in enumerate(DOUBLES):
        put("json_double_fuzz", "double%02d" % n, struct.pack("<d", value))
    text = DEFLATE_TEXT.encode()
    for n, (level, strategy) in enumerate([(0, 0), (1, 0), (6, 0), (9, 0), (6, 4), (6, 2)]):
        put("inflate_fuzz", "stream%02d" % n, bytes([0x35 + n]) + raw_deflate(text, level, strategy))
        put("inflate_zlib_fuzz", "text%02d" % n, bytes([level + 10 * n]) + text[: 200 * (n + 1)])
    for n, words in enumerate(ARGS):
        put("args_fuzz", "args%02d" % n, b"\0".join(w.encode() if isinstance(w, str) else w for w in words))


if __name__ == "__main__":
    main()
