#!/usr/bin/env python3
"""A diagnostic program in Python: finds its J2534 device the way diagnostic software does (the
entry with that Name under SOFTWARE\\PassThruSupport.04.04 of the machine registry, 64-bit view,
or the DiCE-compatible entry with a device subkey of that Name, and its FunctionLibrary), loads
that library through ctypes and reads the vehicle's VIN:

    passthru_caller.py --registry DIR --volatile DIR [--device NAME]
    passthru_caller.py --library FILE

PassThruOpen, PassThruReadVersion, PassThruConnect (ISO 15765, 500 kbit/s), a flow-control filter
for the OBD ECU (0x7E0 -> 0x7E8), PassThruWriteMsgs of the VIN request (mode 09, PID 02),
PassThruReadMsgs until its answer, PassThruDisconnect and PassThruClose.

The registry is read from its store files (<root>/registry.json; volatile keys from the volatile
root's, only when written in this boot), as the registry library lays them out.

Standard output: one JSON object per step, {"step": "PassThruOpen", "status": 0, "error": ""}
(error: the library's last-error text when the status is not 0), the VIN in the ReadMsgs step,
then {"step": "ok"} or {"step": "failed"}. Exit 0 when every step succeeded, 1 otherwise, 2 for a
usage error.
"""
import argparse
import ctypes
import json
import os
import sys

DATA_SIZE = 4128
ISO15765 = 6
FLOW_CONTROL_FILTER = 3
ERR_TIMEOUT = 0x09
ERR_BUFFER_EMPTY = 0x10
ENTRIES = ("software", "passthrusupport.04.04")
STRING_TYPES = (1, 2)  # kString, kExpandString
DWORD_TYPE = 4


class PASSTHRU_MSG(ctypes.Structure):
    _fields_ = [("ProtocolID", ctypes.c_uint32), ("RxStatus", ctypes.c_uint32),
                ("TxFlags", ctypes.c_uint32), ("Timestamp", ctypes.c_uint32),
                ("DataSize", ctypes.c_uint32), ("ExtraDataIndex", ctypes.c_uint32),
                ("Data", ctypes.c_uint8 * DATA_SIZE)]


assert ctypes.sizeof(PASSTHRU_MSG) == 4152


def report(step, **fields):
    print(json.dumps(dict(step=step, **fields), ensure_ascii=False), flush=True)


def boot_id():
    try:
        with open("/proc/sys/kernel/random/boot_id") as f:
            return f.read().strip()
    except OSError:
        return ""


def store_keys(root, is_volatile):
    """The 64-bit view's keys of one store file: [(path, {value name: (type, bytes)})]."""
    try:
        with open(os.path.join(root, "registry.json"), encoding="utf-8") as f:
            store = json.load(f)
    except (OSError, ValueError):
        return []
    if is_volatile and store.get("bootId") != boot_id():
        return []
    keys = []
    for entry in store.get("x64", []):
        values = {v["name"].lower(): (v["type"], bytes.fromhex(v["data"]))
                  for v in entry.get("values", [])}
        keys.append(([n.lower() for n in entry["path"]], values))
    return keys


def text(value):
    kind, data = value
    if kind not in STRING_TYPES:
        return None
    return data.split(b"\0", 1)[0].decode("utf-8")


def dword(value):
    kind, data = value
    return int.from_bytes(data, "little") if kind == DWORD_TYPE and len(data) == 4 else None


def find_library(registry, volatile, device):
    keys = store_keys(registry, False) + store_keys(volatile, True)

    def dice_device(path, values):
        """A DiCE-compatible entry lists the device as the Name of one of its device subkeys."""
        if "dicecompatible" not in values or dword(values["dicecompatible"]) != 1:
            return False
        return any(len(sub) == 4 and sub[:3] == path and "name" in sub_values and
                   text(sub_values["name"]) == device for sub, sub_values in keys)

    for path, values in keys:
        if len(path) != 3 or tuple(path[:2]) != ENTRIES:
            continue
        named = "name" in values and text(values["name"]) == device
        if not named and not dice_device(path, values):
            continue
        library = text(values["functionlibrary"]) if "functionlibrary" in values else None
        if library:
            report("find", key=path[2], library=library)
            return library
    report("find", error="no J2534 device named " + device)
    return None


def id_msg(can_id, payload=b""):
    m = PASSTHRU_MSG()
    m.ProtocolID = ISO15765
    data = can_id.to_bytes(4, "big") + payload
    m.Data[:len(data)] = list(data)
    m.DataSize = len(data)
    return m


def can_id(m):
    return int.from_bytes(bytes(m.Data[:4]), "big") if m.DataSize >= 4 else 0


def read_vin(path):
    pt = ctypes.CDLL(path, mode=os.RTLD_LOCAL)
    u32, p = ctypes.c_uint32, ctypes.POINTER
    signatures = {
        "PassThruOpen": [ctypes.c_void_p, p(u32)],
        "PassThruClose": [u32],
        "PassThruConnect": [u32, u32, u32, u32, p(u32)],
        "PassThruDisconnect": [u32],
        "PassThruReadMsgs": [u32, p(PASSTHRU_MSG), p(u32), u32],
        "PassThruWriteMsgs": [u32, p(PASSTHRU_MSG), p(u32), u32],
        "PassThruStartMsgFilter": [u32, u32, p(PASSTHRU_MSG), p(PASSTHRU_MSG), p(PASSTHRU_MSG),
                                   p(u32)],
        "PassThruReadVersion": [u32, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p],
        "PassThruGetLastError": [ctypes.c_char_p],
    }
    for name, args in signatures.items():
        fn = getattr(pt, name)
        fn.argtypes = args
        fn.restype = ctypes.c_int32

    def step(name, status, **fields):
        error = ""
        if status != 0:
            buf = ctypes.create_string_buffer(80)
            error = buf.value.decode("utf-8", "replace") if pt.PassThruGetLastError(buf) == 0 \
                else "?"
        report(name, status=status, error=error, **fields)
        return status == 0

    device, channel, filter_id = u32(0), u32(0), u32(0)
    if not step("PassThruOpen", pt.PassThruOpen(None, ctypes.byref(device)),
                device=device.value):
        return False
    firmware, dll, api = (ctypes.create_string_buffer(80) for _ in range(3))
    if not step("PassThruReadVersion", pt.PassThruReadVersion(device, firmware, dll, api),
                api=api.value.decode("utf-8", "replace")):
        return False
    if not step("PassThruConnect",
                pt.PassThruConnect(device, ISO15765, 0, 500000, ctypes.byref(channel)),
                channel=channel.value):
        return False
    mask, pattern, flow = id_msg(0xFFFFFFFF), id_msg(0x7E8), id_msg(0x7E0)
    if not step("PassThruStartMsgFilter",
                pt.PassThruStartMsgFilter(channel, FLOW_CONTROL_FILTER, ctypes.byref(mask),
                                          ctypes.byref(pattern), ctypes.byref(flow),
                                          ctypes.byref(filter_id))):
        return False
    request = id_msg(0x7E0, b"\x09\x02")
    count = u32(1)
    if not step("PassThruWriteMsgs",
                pt.PassThruWriteMsgs(channel, ctypes.byref(request), ctypes.byref(count), 1000),
                count=count.value):
        return False
    # One message a read (a read waits until it has as many as it asked for, or its timeout),
    # at most 20 reads of up to 250 ms each.
    vin = ""
    m = PASSTHRU_MSG()
    for _ in range(20):
        count = u32(1)
        status = pt.PassThruReadMsgs(channel, ctypes.byref(m), ctypes.byref(count), 250)
        if status not in (0, ERR_TIMEOUT, ERR_BUFFER_EMPTY):
            return step("PassThruReadMsgs", status)
        if count.value == 1 and can_id(m) == 0x7E8 and m.DataSize >= 7 and m.Data[4] == 0x49 \
                and m.Data[5] == 0x02:
            vin = bytes(m.Data[7:m.DataSize]).decode("ascii", "replace")
            break
    if not step("PassThruReadMsgs", 0 if vin else ERR_BUFFER_EMPTY, vin=vin):
        return False
    if not step("PassThruDisconnect", pt.PassThruDisconnect(channel)):
        return False
    return step("PassThruClose", pt.PassThruClose(device))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--registry")
    parser.add_argument("--volatile", default="")
    parser.add_argument("--device", default="Movra")
    parser.add_argument("--library")
    args = parser.parse_args()
    if not args.library and not args.registry:
        parser.print_usage(sys.stderr)
        return 2
    library = args.library or find_library(args.registry, args.volatile, args.device)
    if not library:
        report("failed")
        return 1
    try:
        ok = read_vin(library)
    except OSError as e:  # the library does not load
        report("dlopen", error=str(e))
        ok = False
    report("ok" if ok else "failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
