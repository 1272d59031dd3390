#!/usr/bin/env python3
"""Loads Movra.so through ctypes and drives it against a socket server written here from the call
record's layout, independently of the C++ code: the exports' signatures, PASSTHRU_MSG, SCONFIG and
the natural SCONFIG_LIST layout, and the bytes of requests and responses.

    ctypes_check.py <path of Movra.so>      exit 0 when every check holds
"""
import ctypes
import os
import shutil
import socket
import struct
import sys
import tempfile
import threading

DATA_SIZE = 4128


class PASSTHRU_MSG(ctypes.Structure):
    _fields_ = [("ProtocolID", ctypes.c_uint32), ("RxStatus", ctypes.c_uint32),
                ("TxFlags", ctypes.c_uint32), ("Timestamp", ctypes.c_uint32),
                ("DataSize", ctypes.c_uint32), ("ExtraDataIndex", ctypes.c_uint32),
                ("Data", ctypes.c_uint8 * DATA_SIZE)]


class SCONFIG(ctypes.Structure):
    _fields_ = [("Parameter", ctypes.c_uint32), ("Value", ctypes.c_uint32)]


class SCONFIG_LIST(ctypes.Structure):
    _fields_ = [("NumOfParams", ctypes.c_uint32), ("ConfigPtr", ctypes.POINTER(SCONFIG))]


assert ctypes.sizeof(PASSTHRU_MSG) == 4152
assert ctypes.sizeof(SCONFIG_LIST) == 16


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def parse_request(payload):
    fields = struct.unpack_from("<QIIIIIIIIIII", payload, 0)
    names = ["ID", "Op", "Handle", "Object", "Flags", "Protocol", "Rate", "Timeout", "Ioctl",
             "Count", "messages", "configs"]
    req = dict(zip(names, fields))
    pos = 52
    req["Messages"] = []
    for _ in range(req["messages"]):
        proto, rx, tx, ts, size, extra = struct.unpack_from("<IIIIII", payload, pos)
        pos += 24
        req["Messages"].append((proto, payload[pos:pos + size]))
        pos += size
    req["Configs"] = []
    for _ in range(req["configs"]):
        req["Configs"].append(struct.unpack_from("<II", payload, pos))
        pos += 8
    assert pos == len(payload), "request has bytes left over"
    return req


def response(req, status=0, handle=0, count=0, value=0, texts=("", "", "", ""), messages=(),
             configs=()):
    out = struct.pack("<QIIIIIIII", req["ID"], req["Op"], status, handle, count, value, 0,
                      len(messages), len(configs))
    for t in texts:
        b = t.encode("utf-8")
        out += struct.pack("<I", len(b)) + b
    for proto, data in messages:
        out += struct.pack("<IIIIII", proto, 0, 0, 1234, len(data), 0) + data
    for p, v in configs:
        out += struct.pack("<II", p, v)
    return struct.pack("<I", len(out)) + out


def serve(listener, seen):
    conn, _ = listener.accept()
    with conn:
        while True:
            head = read_exact(conn, 4)
            if head is None:
                return
            (n,) = struct.unpack("<I", head)
            req = parse_request(read_exact(conn, n))
            seen.append(req)
            op = req["Op"]
            if op == 1:
                reply = response(req, handle=0xD00D)
            elif op == 3:
                reply = response(req, handle=0xC0DE)
            elif op == 5:
                reply = response(req, count=1, messages=[(6, b"\x00\x00\x07\xe8\x02\x41\x00")])
            elif op == 6:
                reply = response(req, count=req["Count"])
            elif op == 11 and req["Ioctl"] == 1:
                reply = response(req, configs=[(p, p + 100) for p, _ in req["Configs"]])
            elif op == 11 and req["Ioctl"] == 3:
                reply = response(req, value=12345)
            elif op == 12:
                reply = response(req, texts=("", "FW", "DLL", "04.04"))
            elif op == 13:
                reply = response(req, status=7, texts=("电压不可用", "", "", ""))
            else:
                reply = response(req)
            conn.sendall(reply)


def main():
    root = tempfile.mkdtemp(prefix="movra-ctypes-")
    try:
        run, lib, home = (os.path.join(root, d) for d in ("run", "lib", "home"))
        for d in (run, lib, home):
            os.mkdir(d, 0o700)
        os.environ["MOVRA_RUN_DIR"] = run
        os.environ["HOME"] = home
        os.environ.pop("MOVRA_J2534_TRACE", None)
        for name in ("Movra-J2534-calls.log", "Movra-J2534-errors.log"):
            open(os.path.join(lib, name), "wb").close()
        path = os.path.join(lib, "Movra.so")
        shutil.copyfile(sys.argv[1], path)

        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(os.path.join(run, "Movra.J2534.0404"))
        listener.listen(1)
        seen = []
        server = threading.Thread(target=serve, args=(listener, seen), daemon=True)
        server.start()

        pt = ctypes.CDLL(path, mode=os.RTLD_LOCAL)
        u32, p = ctypes.c_uint32, ctypes.POINTER
        sigs = {
            "PassThruOpen": [ctypes.c_void_p, p(u32)],
            "PassThruClose": [u32],
            "PassThruConnect": [u32, u32, u32, u32, p(u32)],
            "PassThruReadMsgs": [u32, p(PASSTHRU_MSG), p(u32), u32],
            "PassThruWriteMsgs": [u32, p(PASSTHRU_MSG), p(u32), u32],
            "PassThruIoctl": [u32, u32, ctypes.c_void_p, ctypes.c_void_p],
            "PassThruReadVersion": [u32, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p],
            "PassThruGetLastError": [ctypes.c_char_p],
            "PassThruSetProgrammingVoltage": [u32, u32, u32],
        }
        for name, args in sigs.items():
            fn = getattr(pt, name)
            fn.argtypes = args
            fn.restype = ctypes.c_int32
        for name in ("PassThruDisconnect", "PassThruStartMsgFilter", "PassThruStopMsgFilter",
                     "PassThruStartPeriodicMsg", "PassThruStopPeriodicMsg"):
            getattr(pt, name)  # present

        def last_error():
            buf = ctypes.create_string_buffer(80)
            assert pt.PassThruGetLastError(buf) == 0
            return buf.value.decode("utf-8")

        device, channel = u32(0), u32(0)
        assert pt.PassThruOpen(None, ctypes.byref(device)) == 0, last_error()
        assert device.value == 1, device.value

        fw, dll, api = (ctypes.create_string_buffer(80) for _ in range(3))
        assert pt.PassThruReadVersion(device, fw, dll, api) == 0
        assert (fw.value, dll.value, api.value) == (b"FW", b"DLL", b"04.04")

        assert pt.PassThruConnect(device, 6, 0x100, 500000, ctypes.byref(channel)) == 0
        assert channel.value == 2

        tx = (PASSTHRU_MSG * 2)()
        for i, m in enumerate(tx):
            m.ProtocolID = 6
            m.DataSize = 5
            m.Data[:5] = [0, 0, 7, 0xDF, i]
        n = u32(2)
        assert pt.PassThruWriteMsgs(channel, tx, ctypes.byref(n), 50) == 0
        assert n.value == 2

        rx = (PASSTHRU_MSG * 4)()
        n = u32(4)
        assert pt.PassThruReadMsgs(channel, rx, ctypes.byref(n), 100) == 0
        assert n.value == 1
        assert rx[0].ProtocolID == 6 and rx[0].DataSize == 7 and rx[0].Timestamp == 1234
        assert bytes(rx[0].Data[:7]) == b"\x00\x00\x07\xe8\x02\x41\x00"

        configs = (SCONFIG * 2)((1, 0), (3, 0))
        lst = SCONFIG_LIST(2, configs)
        assert pt.PassThruIoctl(channel, 1, ctypes.byref(lst), None) == 0
        assert lst.NumOfParams == 2 and configs[0].Value == 101 and configs[1].Value == 103

        vbatt = u32(0)
        assert pt.PassThruIoctl(device, 3, None, ctypes.byref(vbatt)) == 0
        assert vbatt.value == 12345

        assert pt.PassThruSetProgrammingVoltage(device, 15, 18000) == 7
        assert last_error() == "电压不可用", last_error()

        assert pt.PassThruClose(device) == 0

        ops = [r["Op"] for r in seen]
        assert ops == [1, 12, 3, 6, 5, 11, 11, 13, 2], ops
        assert [r["ID"] for r in seen] == list(range(1, 10))
        assert seen[2]["Handle"] == 0xD00D and seen[2]["Protocol"] == 6
        assert seen[2]["Flags"] == 0x100 and seen[2]["Rate"] == 500000
        assert seen[3]["Handle"] == 0xC0DE and seen[3]["Count"] == 2
        assert seen[3]["Messages"][1] == (6, b"\x00\x00\x07\xdf\x01")
        assert seen[5]["Configs"] == [(1, 0), (3, 0)]
        assert seen[7]["Object"] == 15 and seen[7]["Flags"] == 18000
        assert seen[8]["Handle"] == 0xD00D

        with open(os.path.join(lib, "Movra-J2534-errors.log"), "rb") as f:
            errors = f.read().decode("utf-8")
        assert errors.endswith(
            " PassThruSetProgrammingVoltage status=0x00000007 error=电压不可用\r\n"), errors
        print("ctypes check passed")
        return 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
