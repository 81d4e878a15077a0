"""What the table tools share: reading a JSON table, naming its faults, and writing a header
only when its text changes, so that a configure run rebuilds nothing when the table is as it
was."""
import json
import os
import sys


def check_name(name, pattern, rule, seen, faults):
    """Adds the faults of one row's name: its form and a second use."""
    if not pattern.match(name):
        faults.append(f'"{name}": {rule}')
    if name in seen:
        faults.append(f'"{name}" is listed twice')
    seen.add(name)


def write_if_changed(path, text):
    try:
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path) or '.', exist_ok=True)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def run(usage, check, write):
    """tool TABLE.json OUT: `check(doc)` gives what was read and its faults, which end the run
    with status 1; else `write(read, OUT)` writes the headers."""
    if len(sys.argv) != 3:
        sys.exit(usage)
    with open(sys.argv[1], encoding='utf-8') as f:
        doc = json.load(f)
    read, faults = check(doc)
    if faults:
        sys.exit('\n'.join(f'{sys.argv[1]}: {fault}' for fault in faults))
    write(read, sys.argv[2])
