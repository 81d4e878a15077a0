#!/usr/bin/env python3
"""Turns share/media-endings.json into the backend's header of the table,
checking the table first. Writes the output only when its text changes, so that a configure
run rebuilds nothing when the table is as it was. Exits 1 on a fault in the table.

  tools/gen_endings.py TABLE.json OUT.hpp
"""
import re

from gen_table import check_name, run, write_if_changed

KINDS = {'video': 'Video', 'audio': 'Audio', 'playlist': 'Playlist', 'subtitle': 'Subtitle'}
READERS = {'ass', 'sami', 'srt', 'sbv', 'lrc', 'ttml'}
ENDING = re.compile(r'^[a-z0-9]{1,8}$')


def flag_constant(name):
    return 'k' + name[0].upper() + name[1:]


def check(doc):
    """The faults of the table, as lines of text."""
    faults, seen = [], set()
    flags = doc.get('flags', {})
    for row in doc.get('endings', []):
        name = row.get('ending', '')
        check_name(name, ENDING, 'an ending is 1 to 8 lower-case letters or digits', seen, faults)
        if row.get('kind') not in KINDS:
            faults.append(f'"{name}": unknown kind {row.get("kind")!r}')
        for flag in row.get('flags', []):
            if flag not in flags:
                faults.append(f'"{name}": unknown flag {flag!r}')
        if 'reader' in row and (row['kind'] != 'subtitle' or row['reader'] not in READERS):
            faults.append(f'"{name}": a reader belongs to a subtitle ending and is one of {sorted(READERS)}')
        if 'copyAs' in row and row['kind'] != 'video':
            faults.append(f'"{name}": copyAs belongs to a video ending')
    return faults


def rows(doc):
    out = ['#pragma once',
           '// Generated from share/media-endings.json by tools/gen_endings.py: edit the table.',
           '#include <string_view>', '', 'namespace endings {', '',
           'enum class Kind { ' + ', '.join(KINDS.values()) + ' };', '',
           'enum Flag : unsigned {']
    for i, (flag, meaning) in enumerate(doc['flags'].items()):
        out.append(f'    // {meaning}')
        out.append(f'    {flag_constant(flag)} = 1u << {i},')
    out += ['};', '',
            'struct Ending {',
            '    std::string_view name;',
            '    Kind kind;',
            '    unsigned flags;',
            '    std::string_view reader;  // ' + doc['fields']['reader'],
            '    std::string_view copy_as; // ' + doc['fields']['copyAs'],
            '};', '',
            'inline constexpr Ending kTable[] = {']
    for row in doc['endings']:
        flags = ' | '.join(flag_constant(f) for f in row['flags']) or '0'
        out.append(f'    {{"{row["ending"]}", Kind::{KINDS[row["kind"]]}, {flags}, '
                   f'"{row.get("reader", "")}", "{row.get("copyAs", "")}"}},')
    out += ['};', '', '} // namespace endings']
    return '\n'.join(out) + '\n'


def main():
    run(__doc__, lambda doc: (doc, check(doc)), lambda doc, out: write_if_changed(out, rows(doc)))


if __name__ == '__main__':
    main()
