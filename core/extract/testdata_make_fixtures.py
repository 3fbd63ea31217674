# Makes the archive fixtures of extract_test with real tools: python3 zipfile
# and tarfile, zip -P, and 7zz (-p, -mhe=on, AES ZIP). Usage: script <dir>.
import zipfile, tarfile, io, os, sys, subprocess
d = sys.argv[1]
os.chdir(d)
os.makedirs("src", exist_ok=True)
def w(p, data):
    os.makedirs(os.path.dirname(p) or ".", exist_ok=True)
    open(p, "wb").write(data)
dt = (2020, 1, 2, 3, 4, 6)
with zipfile.ZipFile("plain.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr(zipfile.ZipInfo("a.txt", dt), b"hello")
    z.writestr(zipfile.ZipInfo("dir/", dt), b"")
    z.writestr(zipfile.ZipInfo("dir/b.txt", dt), b"world!")
with zipfile.ZipFile("empty.zip", "w") as z:
    pass
with zipfile.ZipFile("gbk.zip", "w") as z:
    z.writestr(zipfile.ZipInfo("XXXX.txt", dt), b"gbk")
    z.writestr(zipfile.ZipInfo("YY.bin", dt), b"raw")
b = open("gbk.zip", "rb").read()
b = b.replace(b"XXXX.txt", "中文".encode("gbk") + b".txt").replace(b"YY.bin", b"\xff\xfe.bin")
open("gbk.zip", "wb").write(b)
with zipfile.ZipFile("slip.zip", "w") as z:
    for n in ["../evil1.txt", "a/../../evil2.txt", "..\\evil3.txt", "/abs.txt", "ok/../fine.txt", "sub\\win.txt", "good.txt"]:
        z.writestr(zipfile.ZipInfo(n, dt), n.encode())
# a deflated member whose data is damaged: a checksum error, not a password
with zipfile.ZipFile("corrupt.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr(zipfile.ZipInfo("c.txt", dt), b"abcdefgh" * 500)
b = bytearray(open("corrupt.zip", "rb").read())
b[60] ^= 0xFF; b[70] ^= 0xFF
open("corrupt.zip", "wb").write(bytes(b))
with zipfile.ZipFile("big.zip", "w") as z:
    z.writestr(zipfile.ZipInfo("small.txt", dt), b"s" * 50)
    z.writestr(zipfile.ZipInfo("large.txt", dt), b"L" * 300)
    z.writestr(zipfile.ZipInfo("next.txt", dt), b"n" * 200)
with zipfile.ZipFile("same.zip", "w") as z:
    for i in range(3):
        z.writestr(zipfile.ZipInfo("x%d.txt" % i, dt), b"x")
def tar(name, mode):
    with tarfile.open(name, mode) as t:
        def add(ti, data=b""):
            ti.mtime = 1577934246
            t.addfile(ti, io.BytesIO(data) if data else None)
        ti = tarfile.TarInfo("d"); ti.type = tarfile.DIRTYPE; add(ti)
        ti = tarfile.TarInfo("d/f.txt"); ti.size = 4; add(ti, b"tar!")
        ti = tarfile.TarInfo("d/link"); ti.type = tarfile.SYMTYPE; ti.linkname = "/etc/passwd"; add(ti)
        ti = tarfile.TarInfo("d/hard"); ti.type = tarfile.LNKTYPE; ti.linkname = "d/f.txt"; add(ti)
        ti = tarfile.TarInfo("../up.txt"); ti.size = 2; add(ti, b"up")
for n, m in [("t.tar", "w"), ("t.tar.gz", "w:gz"), ("T.TGZ", "w:gz"), ("t.tar.bz2", "w:bz2"), ("t.txz", "w:xz")]:
    tar(n, m)
with tarfile.open("same.tar", "w") as t:
    ti = tarfile.TarInfo("y.txt"); ti.size = 1; t.addfile(ti, io.BytesIO(b"y"))
w("notgz.tar.gz", b"this is not gzip")
w("src/p.txt", b"plain")
w("src/e1.txt", b"secret one")
w("src/e2.txt", b"secret two" * 100)
w("src/sub/s.txt", b"7z sub")
def run(*a, cwd="src"):
    subprocess.run(a, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
run("zip", "-q", "-X", "../mixed.zip", "p.txt")
run("zip", "-q", "-X", "-P", "secret", "../mixed.zip", "e1.txt", "e2.txt")
run("7zz", "a", "-tzip", "-psecret", "-mem=AES256", "../aes.zip", "e1.txt", "e2.txt")
run("7zz", "a", "../plain.7z", "p.txt", "sub")
run("7zz", "a", "-psecret", "../data.7z", "p.txt", "sub")
run("7zz", "a", "-psecret", "-mhe=on", "../head.7z", "p.txt", "sub")
import shutil
shutil.copy("plain.7z", "fake.zip")

# WinZip AES variants. 7zz writes AE-2 (stored CRC 0); the copies below are
# changed where a damaged or hostile archive would differ: a flipped bit in
# the ciphertext or in the authentication code, a password check rewritten
# to match the password "wrong" (a wrong password that passes the two-byte
# check), and the AE-1 form (version 1 with the real CRC, then a bad one).
import struct, hashlib, zlib
run("7zz", "a", "-tzip", "-psecret", "-mem=AES256", "-mx0", "../aes_store.zip", "e1.txt", "e2.txt")
# several read buffers long, deflated and stored
w("src/big.txt", b"".join(hashlib.sha256(b"%d" % i).hexdigest().encode() for i in range(9000)))
run("7zz", "a", "-tzip", "-psecret", "-mem=AES256", "../aes_big.zip", "big.txt")
run("7zz", "a", "-tzip", "-psecret", "-mem=AES256", "-mx0", "../aes_big_store.zip", "big.txt")
run("7zz", "a", "-tzip", "-psecret", "-mem=AES256", "-mm=BZip2", "../aes_bz2.zip", "e2.txt")
def members(b):
    j = b.find(b"PK\x01\x02")
    while j >= 0:
        f = struct.unpack("<IHHHHHHIIIHHHHHII", b[j:j + 46])
        yield j, f
        j = b.find(b"PK\x01\x02", j + 4)
def patch(src, dst, name, what):
    b = bytearray(open(src, "rb").read())
    for j, f in members(bytes(b)):
        nl, el, off, cs = f[10], f[11], f[16], f[8]
        if bytes(b[j + 46:j + 46 + nl]) != name.encode():
            continue
        lnl, lel = struct.unpack("<HH", b[off + 26:off + 30])
        ds = off + 30 + lnl + lel
        salt = bytes(b[ds:ds + 16])
        if what == "data":
            b[ds + 18 + (cs - 28) // 2] ^= 0x01
        elif what == "hmac":
            b[ds + cs - 7] ^= 0x01
        elif what == "pwslip":
            b[ds + 16:ds + 18] = hashlib.pbkdf2_hmac("sha1", b"wrong", salt, 1000, 66)[64:66]
        elif what.startswith("ae1"):
            crc = zlib.crc32(open("src/" + name, "rb").read())
            if what == "ae1-badcrc":
                crc ^= 1
            struct.pack_into("<I", b, j + 16, crc)
            struct.pack_into("<I", b, off + 14, crc)
            for base, ln in ((j + 46 + nl, el), (off + 30 + lnl, lel)):
                k = base
                while k < base + ln:
                    hid, hs = struct.unpack("<HH", b[k:k + 4])
                    if hid == 0x9901:
                        struct.pack_into("<H", b, k + 4, 1)
                    k += 4 + hs
    open(dst, "wb").write(bytes(b))
for src, tag in (("aes.zip", "defl"), ("aes_store.zip", "store")):
    for what in ("data", "hmac"):
        patch(src, "aes_%s_%s.zip" % (tag, what), "e2.txt", what)
    patch(src, "tmp1.zip", "e1.txt", "pwslip")
    patch("tmp1.zip", "aes_%s_pwslip.zip" % tag, "e2.txt", "pwslip")
patch("aes_store.zip", "aes_small_hmac.zip", "e1.txt", "hmac")
patch("aes_bz2.zip", "aes_bz2_hmac.zip", "e2.txt", "hmac")
for what in ("ae1", "ae1-badcrc"):
    b1 = "aes1.zip" if what == "ae1" else "aes1_badcrc.zip"
    patch("aes.zip", "tmp1.zip", "e1.txt", what)
    patch("tmp1.zip", b1, "e2.txt", what)
os.remove("tmp1.zip")
