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
