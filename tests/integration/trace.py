"""Reading the memory command stream that QUILLBEAM_TRACE=1 prints on standard output."""

import re

_FINGERPRINT = r"CallstackFingerprint \{ hash1: (\d+), hash2: (\d+) \}"
_ADD = re.compile(
    r"^COMMAND: (AddAllocationCommand|AddMmapCommand)\(\w+ \{ pid: (\d+), callstack_fingerprint: "
    + _FINGERPRINT
    + r", address: (\d+), size: (\d+) \}\)$"
)
_REMOVE_MMAP = re.compile(r"^COMMAND: RemoveMmapCommand\(RemoveMmapCommand \{ pid: (\d+), address: (\d+), size: (\d+) \}\)$")
_FUNCTION = re.compile(
    r'^COMMAND: RegisterFunctionCommand\(RegisterFunctionCommand \{ id: FunctionId\((\d+)\), filename: "(.*)", function: "(.*)" \}\)$'
)
_CALLSTACK = re.compile(
    r"^COMMAND: RegisterCallstackCommand\(RegisterCallstackCommand \{ fingerprint: " + _FINGERPRINT + r", callstack: Callstack \{ calls: \[(.*)\], cached_callstack_id: None \} \}\)$"
)
_SITE = re.compile(r"CallSiteId \{ function: FunctionId\((\d+)\), line_number: (\d+) \}")


class Trace:
    def __init__(self, stdout):
        self.lines = stdout.splitlines()
        self.functions = []  # (index, id, filename, name)
        self.callstacks = {}  # fingerprint -> (index, [function ids])
        self.adds = []  # (index, kind, pid, fingerprint, address, size)
        self.mmap_removals = []  # (index, pid, address, size)
        self.other = []
        for i, line in enumerate(self.lines):
            m = _ADD.match(line)
            if m:
                kind = "alloc" if m.group(1) == "AddAllocationCommand" else "mmap"
                self.adds.append((i, kind, int(m.group(2)), (int(m.group(3)), int(m.group(4))), int(m.group(5)),
                                  int(m.group(6))))
                continue
            m = _FUNCTION.match(line)
            if m:
                self.functions.append((i, int(m.group(1)), m.group(2), m.group(3)))
                continue
            m = _CALLSTACK.match(line)
            if m:
                fingerprint = (int(m.group(1)), int(m.group(2)))
                sites = [int(f) for f, _ in _SITE.findall(m.group(3))]
                self.callstacks.setdefault(fingerprint, (i, sites))
                continue
            m = _REMOVE_MMAP.match(line)
            if m:
                self.mmap_removals.append((i, int(m.group(1)), int(m.group(2)), int(m.group(3))))
                continue
            self.other.append(line)

    def function_ids(self, name, filename_part=""):
        return {fid for _, fid, filename, fname in self.functions if fname == name and filename_part in filename}

    def registrations(self, name, filename_part=""):
        return [(fid, filename) for _, fid, filename, fname in self.functions
                if fname == name and filename_part in filename]

    def callstack_of(self, fingerprint):
        entry = self.callstacks.get(fingerprint)
        return None if entry is None else entry[1]

    def adds_in(self, function_ids, kind="alloc"):
        """Allocations whose callstack contains one of the given functions."""
        out = []
        for entry in self.adds:
            sites = self.callstack_of(entry[3]) or []
            if entry[1] == kind and function_ids & set(sites):
                out.append(entry)
        return out
