#!/usr/bin/env python3
"""Each interface of the web-view SDK's header (WebView2.h): its IID, its base and the slot of every
method, with how many parameters each takes. The header is read as reference from wherever it was
saved (DEVELOPERS.md): it is never kept in this tree.

    scripts/webview2/sdk_vtables.py <path of WebView2.h> [<output.json>]
"""
import json
import re
import sys

INTERFACE = re.compile(
    r'MIDL_INTERFACE\("([0-9a-fA-F-]+)"\)\s*(\w+)\s*:\s*public\s+(\w+)\s*\{(.*?)\n\s*\};', re.S)
METHOD = re.compile(r'STDMETHODCALLTYPE\s+(\w+)\s*\((.*?)\)\s*=\s*0\s*;', re.S)
COMMENT = re.compile(r'/\*.*?\*/', re.S)


def parameter_count(params):
    params = COMMENT.sub('', params).strip()
    if params in ('', 'void'):
        return 0
    depth = 0
    count = 1
    for c in params:
        if c in '(<':
            depth += 1
        elif c in ')>':
            depth -= 1
        elif c == ',' and depth == 0:
            count += 1
    return count


def read_sdk(path):
    """{name: {iid, base, slots: [(method, parameter count)]}}; slots include IUnknown's three."""
    text = open(path, encoding='utf-8', errors='replace').read()
    own = {}
    for m in INTERFACE.finditer(text):
        iid, name, base, body = m.groups()
        methods = [(n, parameter_count(p)) for n, p in METHOD.findall(body)]
        own[name] = {'iid': iid.upper(), 'base': base, 'methods': methods}
    unknown = [('QueryInterface', 2), ('AddRef', 0), ('Release', 0)]
    tables = {}

    def slots(name):
        if name == 'IUnknown':
            return unknown
        if name not in tables:
            entry = own[name]
            tables[name] = slots(entry['base']) + entry['methods']
        return tables[name]

    return {name: {'iid': e['iid'], 'base': e['base'], 'slots': slots(name)}
            for name, e in own.items()}


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    table = read_sdk(sys.argv[1])
    if len(sys.argv) == 3:
        with open(sys.argv[2], 'w') as out:
            json.dump(table, out, indent=1)
    print(f'{len(table)} interfaces')


if __name__ == '__main__':
    main()
