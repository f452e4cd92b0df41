#!/usr/bin/env python3
"""Compares the program's own declaration of the web-view interfaces with the SDK's header: every
IID, every base, and for every slot the method's name (a placeholder only its number) and the
number of its parameters. Exits non-zero on any difference.

    scripts/webview2/check_abi.py <path of WebView2.h> [<declaration header>]

The declaration header defaults to src/platform/windows/webview2_abi.h.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdk_vtables import parameter_count, read_sdk  # noqa: E402

DEFAULT_OWN = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'src',
                           'platform', 'windows', 'webview2_abi.h')
STRUCT = re.compile(r'struct (\w+) : (\w+) \{(.*?)\};', re.S)
ENTRY = re.compile(r'QX_WEBVIEW2_UNUSED\((\d+)\)|STDMETHODCALLTYPE\s+(\w+)\s*\((.*?)\)\s*=\s*0;',
                   re.S)
HEX = r'0x[0-9A-Fa-f]+'
IID = re.compile(r'QX_WEBVIEW2_IID\(\s*(\w+)\s*,\s*(' + HEX + r'(?:\s*,\s*' + HEX + r'){10})\s*\)')


def guid_text(numbers):
    v = [int(n, 16) for n in re.findall(HEX, numbers)]
    return (f'{v[0]:08X}-{v[1]:04X}-{v[2]:04X}-{v[3]:02X}{v[4]:02X}-' +
            ''.join(f'{b:02X}' for b in v[5:]))


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    sdk = read_sdk(sys.argv[1])
    own = open(sys.argv[2] if len(sys.argv) == 3 else DEFAULT_OWN).read()
    iids = {name: guid_text(numbers) for name, numbers in IID.findall(own)}
    problems = []
    slots_of = {'IUnknown': 3}
    checked = 0
    for name, base, body in STRUCT.findall(own):
        ref = sdk.get(name)
        if ref is None:
            problems.append(f'{name}: not in the SDK header')
            continue
        line = []
        if iids.get(name) != ref['iid']:
            problems.append(f'{name}: IID {iids.get(name)}, the SDK says {ref["iid"]}')
        line.append(ref['iid'])
        if base != ref['base']:
            problems.append(f'{name}: base {base}, the SDK says {ref["base"]}')
        slot = slots_of[base]
        methods = placeholders = 0
        for number, method, params in ENTRY.findall(body):
            checked += 1
            if slot >= len(ref['slots']):
                problems.append(f'{name} slot {slot}: beyond the SDK\'s {len(ref["slots"])} slots')
            elif number:
                placeholders += 1
                if int(number) != slot:
                    problems.append(f'{name}: placeholder {number} sits at slot {slot} '
                                    f'({ref["slots"][slot][0]})')
            else:
                methods += 1
                sdk_method, sdk_count = ref['slots'][slot]
                if method != sdk_method:
                    problems.append(f'{name} slot {slot}: {method}, the SDK has {sdk_method}')
                elif parameter_count(params) != sdk_count:
                    problems.append(f'{name}.{method}: {parameter_count(params)} parameters, '
                                    f'the SDK has {sdk_count}')
            slot += 1
        slots_of[name] = slot
        print(f'{name:66} {ref["iid"]}  slots {slots_of[base]}-{slot - 1}: '
              f'{methods} methods, {placeholders} placeholders')
    for name in iids.keys() - {n for n, _, _ in STRUCT.findall(own)}:
        problems.append(f'{name}: an IID without a declaration')
    for p in problems:
        print('MISMATCH', p)
    print(f'{len(slots_of) - 1} interfaces, {len(iids)} IIDs and {checked} slots checked: '
          f'{len(problems)} mismatches')
    sys.exit(1 if problems else 0)


if __name__ == '__main__':
    main()
