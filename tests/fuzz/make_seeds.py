#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into tests/fixtures/fuzz/<target>/.

Each seed is a small, valid example of what the target reads, so that the fuzzer starts from
inputs that reach deep into the parser; the inputs named finding-* are the inputs the fuzzer
found once (each mended; the regression runs keep them). Run from the source folder:
    python3 tests/fuzz/make_seeds.py
"""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "fuzz")


def put(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def bcd(n):
    d = "%04d" % n
    return bytes([int(d[0]) << 4 | int(d[1]), int(d[2]) << 4 | int(d[3])])


def binary_image(magic, kvrz, size):
    b = bytearray(size)
    b[20:24] = magic
    if kvrz:
        b[52:56] = b"kvrz"
        b[26:28] = b"\x00\x01"
    prod, comp = (64, 76) if kvrz else (24, 36)
    for i, v in enumerate((1, 2, 0)):
        b[prod + 4 * i:prod + 4 * i + 2] = bcd(v)
    for i, v in enumerate((2006, 0, 12)):
        b[comp + 4 * i:comp + 4 * i + 2] = bcd(v)
    return bytes(b)


# Firmware files: first byte chooses the component (index 2 + n % 5), the rest is the file.
def firmware():
    t = "firmware_file"
    put(t, "new-boot-image", b"\x01" + binary_image(b"QVRX", True, 160))
    put(t, "old-boot-image", b"\x04" + binary_image(b"QVRX", False, 128))
    block = bytearray(b"\x22" * 2200)
    block[32:36] = b"\xff" * 4
    block[52:56] = b"RSRC"
    block[32 + 2048:32 + 2051] = struct.pack("<I", 100)[:3]
    put(t, "resource-image-with-stamp-block", b"\x02" + binary_image(b"RSRC", False, 96) + bytes(block))
    text = b"Product Version: 1.2.3\r\nComponent Version: 4.5.6\r\n\x1aQVRX" + binary_image(b"QVRX", False, 100)
    put(t, "text-prefixed", b"\x01" + text)
    put(t, "finding-empty-file", b"\x01")
    put(t, "finding-24-bytes-old-boot-image", b"\x01" + bytes(20) + b"QVRX")
    put(t, "finding-version-too-large",
        b"\x01Product Version: 99999.70000.1\nComponent Version: -1.2.3\n\x1aQVRX" + bytes(120))


# Vendor replies: an operation byte, its parameters, then one answer per command sent: status
# (odd: check condition), for a check condition the reported sense count, the count of sense
# bytes and the bytes; else a 16-bit data length and the data.
def vendor():
    t = "vendor_reply"
    good = lambda data: b"\x00" + struct.pack("<H", len(data)) + data
    sense = lambda s: b"\x01" + bytes([len(s), len(s)]) + s
    vendor_sense = bytes([0x70, 0, 9, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x01, 0x07, 0, 0, 0, 0])
    put(t, "protocol-version", b"\x00" + good(b"\x04\x00"))
    put(t, "media-capacity", b"\x02\x01\x00" + good(struct.pack(">Q", 256 << 20)))
    table = struct.pack(">H", 3) + b"".join(bytes([n, ty, tag]) + struct.pack(">Q", size)
                                            for n, ty, tag, size in ((0, 0, 0x0a, 1 << 28), (1, 2, 0x0b, 1 << 21), (3, 1, 0x50, 5 << 20)))
    put(t, "logical-table", b"\x04\x14" + good(table))
    versions = struct.pack(">HHH", 1, 2, 0) + bytes(46)
    put(t, "drive-versions", b"\x03\x03\x07\x00" + good(versions))
    put(t, "vendor-sense-then-describe", b"\x05\x03\x00\x00\x00\x10\x02" + sense(vendor_sense) + b"\x0f")
    inquiry = bytes([0, 0x80, 2, 2, 31, 0, 0, 0]) + b"Quillvx Player          0001"
    put(t, "inquiry-capacity-read", b"\x09" + good(inquiry) + b"\x0a" + good(struct.pack(">II", 999, 512))
        + b"\x0b\x00\x00\x00\x00\x01" + good(bytes(512)))
    put(t, "short-sense-and-failed-call", b"\x00" + sense(bytes([0x70, 0, 9])) + b"\x0f\x06\xee")


# PTP containers: command, response, data with a DeviceInfo dataset.
def ptp():
    t = "ptp_container"
    cont = lambda typ, code, tid, body: struct.pack("<IHHI", 12 + len(body), typ, code, tid) + body
    put(t, "command-open-session", cont(1, 0x1002, 1, struct.pack("<I", 1)))
    put(t, "response-ok-two-params", cont(3, 0x2001, 7, struct.pack("<II", 3, 0x10)))
    s = lambda text: bytes([len(text) + 1]) + b"".join(struct.pack("<H", ord(c)) for c in text) + b"\0\0"
    arr = lambda xs: struct.pack("<I", len(xs)) + b"".join(struct.pack("<H", x) for x in xs)
    info = (struct.pack("<HIH", 100, 6, 100) + s("microsoft.com: 1.0;") + struct.pack("<H", 0)
            + arr([0x1001, 0x1002, 0x97F1]) + arr([]) + arr([]) + arr([]) + arr([])
            + s("Quillvex") + s("MTP Player") + s("1.0") + s("0123"))
    put(t, "data-device-info", cont(2, 0x1001, 1, info))
    record = struct.pack("<HI", 0x97F5, 2) + struct.pack("<5I", 1, 2, 0, 0, 0) + struct.pack("<II", 3, 0)
    put(t, "mtp-command-record", record + bytes(34 - len(record)))


# HID report descriptors: the recovery device's, and a few items of another device.
def hid():
    t = "hid_report_descriptor"
    d = bytearray([0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08])
    for rid, usage, length, main in ((1, 2, 1025, 0x91), (2, 3, 1025, 0x91), (1, 4, 65, 0x81)):
        count = length - 1
        d += bytes([0x85, rid, 0x09, usage, 0x96, count & 0xFF, count >> 8, main, 0x02])
    d.append(0xC0)
    put(t, "recovery-device", bytes(d))
    put(t, "keyboard-like", bytes([0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7,
                                    0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xC0]))
    put(t, "uevent", "DRIVER=hid-generic\nHID_ID=0003:0000F05A:00000B10\nHID_NAME=Quillvex\n")


def sysfs():
    t = "sysfs_mountinfo"
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "fixtures", "sysfs-usb.mountinfo"), "rb") as f:
        put(t, "mountinfo-with-player", f.read() + b"sda sdb sdz sdaa sda1 sda10 nvme0n1 loop2\n")
    put(t, "chroot-without-root", "31 22 0:21 / /proc rw - proc proc rw\n32 22 8:2 /var /var rw - ext4 /dev/sda2 rw\n8:2\n")
    put(t, "finding-order-cycle-with-leading-zeros", "a1b a1aa a01ab\n")


def mbr():
    t = "mbr"
    sector = bytearray(512)
    sector[440:444] = struct.pack("<I", 0x11223344)
    sector[446:462] = bytes([0x80, 1, 1, 0, 0x06, 63, 32, 0xE7]) + struct.pack("<II", 32, 2047968)
    sector[462:478] = bytes([0, 0, 0, 0, 0x0F, 0, 0, 0]) + struct.pack("<II", 4096, 2048)
    sector[510:512] = b"\x55\xaa"
    spt = bytearray(56 + 16)
    struct.pack_into("<H", spt, 0, 44)
    spt[6] = 10
    spt[7] = 18
    spt[8] = 1
    struct.pack_into("<I", spt, 12, 16)
    struct.pack_into("<I", spt, 16, 120)
    put(t, "fat16-and-extended", struct.pack("<I", 512) + bytes(sector) + bytes(spt))
    big = bytearray(512)
    big[446 + 4] = 0x0C
    big[446 + 8:446 + 16] = struct.pack("<II", 0xFFFFFFFF, 1)
    big[510:512] = b"\x55\xaa"
    put(t, "finding-offset-overflow-large-sector", struct.pack("<I", 0xFFFFFFFF) + bytes(big))


def cmdline():
    t = "command_line"
    put(t, "unattended", "/autoall /silent /log run.log")
    put(t, "conflicting-layouts", "/min /adv /format /erasemedia")
    put(t, "language-and-rom", "-lang 0x407 /romid 3 /english /fat16 /recover2dd /?")


def emu():
    t = "emu_state"
    # The state file of a player as `qvsim create` makes it (kept in the corpus, not made here).
    state = open(os.path.join(ROOT, t, "player"), "rb").read()
    put(t, "finding-image-id-with-a-blank", state.replace(b'"img-0a-1"', b'"img\\x200a"'))
    put(t, "fault-rules", "error:C0/13@5=0x010D\ndisconnect:C1/23@2x3\ncorrupt:28@1\nnoreturn@1\nhid-short@2\n")


def usbip():
    t = "usbip_stream"
    op = lambda code: struct.pack(">HHI", 0x0111, code, 0)
    busid = b"1-1".ljust(32, b"\0")

    def urb(seq, direction, ep, length, setup=bytes(8), out=b""):
        return struct.pack(">IIIII", 1, seq, 0x10002, direction, ep) + struct.pack(">IIIII", 0, length, 0, 0xFFFFFFFF, 0) + setup + out

    def cbw(tag, length, data_in, cdb):
        return struct.pack("<IIIBBB", 0x43425355, tag, length, 0x80 if data_in else 0, 0, len(cdb)) + cdb.ljust(16, b"\0")

    put(t, "devlist", b"\x00" + op(0x8005))
    descriptor = urb(1, 1, 0, 18, bytes([0x80, 6, 0, 1, 0, 0, 18, 0]))
    inquiry = urb(2, 0, 2, 31, out=cbw(1, 36, True, bytes([0x12, 0, 0, 0, 36, 0]))) + urb(3, 1, 1, 36) + urb(4, 1, 1, 13)
    put(t, "import-descriptor-inquiry", b"\x00" + op(0x8003) + busid + descriptor + inquiry)
    vendor = urb(5, 0, 2, 31, out=cbw(2, 2, True, bytes([0xC0, 0]) + bytes(14))) + urb(6, 1, 1, 2) + urb(7, 1, 1, 13)
    put(t, "import-vendor-command-and-unlink", b"\x00" + op(0x8003) + busid + vendor
        + struct.pack(">IIIII", 2, 8, 0x10002, 0, 0) + struct.pack(">IIIII", 6, 0, 0, 0, 0) + bytes(8))
    piece = urb(1, 0, 1, 4096, out=bytes([0x5A]) * 4096)
    put(t, "import-recovery-piece", b"\x01" + op(0x8003) + busid + piece)
    put(t, "finding-data-length-4-gib", b"\x00" + op(0x8003) + busid
        + urb(2, 0, 2, 31, out=cbw(9, 0xFFFFFFFF, True, bytes([0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0]))) + urb(3, 1, 1, 13))


# The mass-storage device: a count of overrides, each the first four command bytes it matches
# (0xFF: any value in bytes 2 and 3), its kind (0-5 reply, 6 check condition, 7 failed call),
# which match it answers (0 every one), the reply's length and bytes; then the actions (open,
# allocation needed, fits, erase media, allocate, system drives, hidden drives, settings read or
# write, data drive geometry, serial number, Janus status, media info, format, volumes).
def msc():
    t = "msc_device"

    def table(rows):
        b = struct.pack(">H", len(rows))
        for drive, kind, tag, size in rows:
            b += bytes([drive, kind, tag]) + struct.pack(">Q", size)
        return b

    def override(cdb, reply, kind=0, nth=0):
        return bytes(cdb) + bytes([kind, nth, len(reply)]) + reply

    def seed(overrides, actions):
        return bytes([len(overrides)]) + b"".join(overrides) + bytes(actions)

    standard = [(0, 1, 0x50, 0x10000), (1, 0, 0x0A, 0x10000), (2, 2, 0x0B, 0x8000), (3, 2, 0x0C, 0x8000),
                (4, 1, 0x60, 0x10000), (5, 1, 0x70, 0x10000)]
    small_settings = [r if r[2] != 0x0C else (3, 2, 0x0C, 0x4000) for r in standard]
    erase_run = [1, 2, 7, 0, 3, 0, 4, 5, 6, 8, 1]
    put(t, "erase-run", seed([], erase_run))
    put(t, "identity-and-volumes", seed([], [9, 10, 11, 12, 14]))
    put(t, "format-data-drive", seed([], [13]))
    put(t, "format-read-capacity-4-gib-blocks", seed([override([0x25, 0, 0xFF, 0xFF], struct.pack(">II", 0xFFFFFFFF,
                                                                                                   0xFFFFFFFF))],
                                                     [9, 13]))
    # The settings drive reports a sector count whose bytes wrap 64 bits to 4, or to 512.
    put(t, "finding-settings-count-wraps-to-4", seed([
        override([0xC0, 0x05, 0xFF, 0xFF], table(small_settings)),
        override([0xC0, 0x12, 3, 4], struct.pack(">Q", 0x4000000000000001)),
        override([0xC0, 0x12, 3, 0], struct.pack(">I", 4))], [7, 0, 8, 1]))
    put(t, "finding-settings-count-wraps-to-512", seed([
        override([0xC0, 0x05, 0xFF, 0xFF], table(small_settings)),
        override([0xC0, 0x12, 3, 4], struct.pack(">Q", 0x0080000000000001)),
        override([0xC0, 0x12, 3, 0], struct.pack(">I", 512))], [7, 0, 8, 1]))
    put(t, "finding-sector-size-512-mib", seed([override([0xC0, 0x12, 0xFF, 0], struct.pack(">I", 0x20000000))],
                                               [7, 0, 8, 1, 5, 6]))
    put(t, "finding-settings-drive-1-gib", seed([
        override([0xC0, 0x05, 0xFF, 0xFF], table([r if r[2] != 0x0C else (3, 2, 0x0C, 0x40000000) for r in standard]))],
        [7, 0, 8, 1]))
    # The table never lists the Janus drive; the table after the allocation drops it.
    without_janus = [r for r in standard if r[2] != 0x0B]
    put(t, "finding-janus-never-listed", seed([override([0xC0, 0x05, 0xFF, 0xFF], table(without_janus))],
                                              [3, 0, 4, 6, 5]))
    janus_on_1 = [(0, 1, 0x50, 0x10000), (1, 2, 0x0B, 0x8000), (2, 0, 0x0A, 0x10000), (3, 2, 0x0C, 0x8000),
                  (4, 1, 0x60, 0x10000), (5, 1, 0x70, 0x10000)]
    put(t, "finding-janus-gone-after-allocation", seed([
        override([0xC0, 0x05, 0xFF, 0xFF], table(janus_on_1), nth=1),
        override([0xC0, 0x05, 0xFF, 0xFF], table([r for r in janus_on_1 if r[2] != 0x0B]))], [3, 0, 4, 6, 5]))


# The formatter: the image length / 4 (16 bits), WriteImage (odd) or Format, last LBA, block
# length, a byte that keeps the block length (255) or picks a usual one, the file-system
# choice, the device mode, the geometry (cylinders, heads, sectors, bytes per sector), the
# call that fails (0 none); for Format the erased flag, label length and position; then the
# bytes the read-backs return.
def formatter():
    t = "formatter"

    def seed(image_bytes, write_image, last_lba, block, choice=0, extra=b""):
        return (struct.pack("<HB", image_bytes // 4, 1 if write_image else 0) + struct.pack("<II", last_lba, block)
                + bytes([255, choice, 1]) + struct.pack("<I", 1000) + bytes([16, 63]) + struct.pack("<I", block)
                + bytes([0]) + extra)

    put(t, "image-200000-bytes-4096-sectors", seed(200000, True, 999, 512))
    put(t, "finding-block-length-4-gib", seed(4096, True, 99, 0xFFFFFFFF))
    put(t, "finding-block-length-512-mib", seed(4096, True, 99, 0x20000000))
    put(t, "format-fat16-64-mib", seed(0, False, 131071, 512, 0, bytes([0, 11, 0])))
    put(t, "format-fat32-4-gib", seed(0, False, 0x7FFFFF, 512, 2, bytes([1, 11, 0])))
    put(t, "format-2048-byte-sectors", seed(0, False, 65535, 2048, 1, bytes([0, 5, 1])))


# Drive tables: a count of entries, each type, tag, size (below 128: that many 64 KiB, else a
# 32-bit KiB count follows) and file (none, a.sb, b.sb, a missing one); the two files (16-bit
# length and bytes); the steps (1 erase and allocation, 2 system drives, 4 hidden drives).
def tables():
    t = "drive_table"
    image = binary_image(b"QVRX", False, 3000)

    def entry(kind, tag, kib, file):
        size = bytes([kib // 64]) if kib % 64 == 0 and kib // 64 < 128 else b"\xff" + struct.pack("<I", kib)
        return bytes([kind, tag]) + size + bytes([file])

    def seed(rows, options=7):
        return (bytes([len(rows)]) + b"".join(entry(*r) for r in rows) + struct.pack("<H", len(image)) + image
                + struct.pack("<H", 1500) + image[:1500] + bytes([options]))

    product = [(0, 0x0A, 0, 0), (2, 0x0B, 0, 0), (2, 0x0C, 0, 0), (1, 0x50, 5120, 1), (1, 0x60, 5120, 1),
               (1, 0x70, 5120, 1), (1, 0xFF, 0, 2)]
    put(t, "product-table", seed(product))
    put(t, "finding-system-drive-of-4-gib", seed([r if r[1] != 0x50 else (1, 0x50, 0x400000, 1) for r in product]))
    put(t, "finding-hidden-drive-after-two-data-drives",
        seed([(0, 0x0A, 0, 0), (0, 0x1A, 0, 0), (2, 0x0B, 0, 0), (1, 0x50, 0, 1), (1, 0xFF, 0, 2)]))
    put(t, "missing-file", seed([(0, 0x0A, 0, 0), (1, 0x50, 64, 3), (2, 0x0C, 64, 0)], 3))


# The devices that are not mass storage: 0 recovery class, 1 HID (the image length / 2, its
# bytes, the input and output report lengths, the open's answer, then each write's answer), 2
# MTP (the devices listed: count, maker length, maker, vendor flag; the open's answer; then the
# operations, each with a 30-byte response and the call's answer).
def usb():
    t = "usb_download"
    image = bytes((i * 13) & 0xFF for i in range(600))
    put(t, "recovery-600-bytes", b"\x00" + struct.pack("<H", 300) + image + struct.pack("<HH", 0, 0) + bytes(8))
    put(t, "hid-65-byte-reports", b"\x01" + struct.pack("<H", 300) + image + struct.pack("<HH", 65, 65) + bytes(40))
    put(t, "hid-short-write-count", b"\x01" + struct.pack("<H", 300) + image + struct.pack("<HH", 65, 65)
        + b"\x00\xc5" + struct.pack("<I", 0xFFFFFFFF) + bytes(8))
    ok = bytes([0x01, 0x20]) + bytes(28)
    put(t, "mtp-session", b"\x02\x01\x08Quillvex\x01\x00" + b"\x00" + ok + b"\x00" + b"\x01" + ok + b"\x00")


for make in (firmware, vendor, ptp, hid, sysfs, mbr, cmdline, emu, usbip, msc, formatter, tables, usb):
    make()
