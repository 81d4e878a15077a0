#!/usr/bin/env python3
"""Turns src/commands/commands.json, the commands the page may call, into two headers:
the rows the dispatcher reads arguments by (commands/rows.hpp), and each row's body declared
in its feature's namespace with that feature's table of bodies (commands/bodies.hpp). A row
whose body no feature defines then fails the program's link, and no row can have two bodies.
Checks the table first and exits 1 on a fault in it. Writes an output only when its text
changes, so that a configure run rebuilds nothing when the table is as it was.

  tools/gen_commands.py TABLE.json OUT_DIR
"""
import os
import re

from gen_table import check_name, run, write_if_changed

# How a body runs: the page's mode of the row, the dispatcher's maker, the body's signature.
RUNS = {
    'here': ('Sync', 'here', 'lib::Reply {}(lib::Args& args);'),
    'blocking': ('Async', 'blocking', 'lib::Reply {}(lib::Args& args);'),
    'later': ('Async', 'later', 'void {}(lib::Args args, lib::Deferred answer);'),
}
# The argument kinds, and whether one takes a type after its name.
KINDS = {
    'State': True, 'Window': False, 'String': False, 'Boolean': False, 'Number': False,
    'Integer': False, 'StringList': False, 'Path': False, 'PathList': False, 'Value': False,
    'Record': True, 'RecordList': True, 'Choice': True,
}
# The dispatcher holds a row's arguments in place (kMaxArgs in commands/spec.hpp).
MAX_ARGS = 6
NAME = re.compile(r'^[a-z][a-z0-9_]*$')
IDENTIFIER = re.compile(r'^[A-Za-z_]\w*(::[A-Za-z_]\w*)?$')
ARG = re.compile(r'^(\w+)(?: ([^\s?]+))?(\?)?$')
HEADER = '#pragma once\n// Made from src/commands/commands.json by tools/gen_commands.py: edit the table, not this.\n'


def read_arg(command, key, text, faults):
    """One argument as (key, kind, type, optional), or None with its fault added."""
    match = ARG.match(text) if isinstance(text, str) else None
    if not match or match.group(1) not in KINDS:
        faults.append(f'"{command}": argument "{key}" has no known kind in {text!r}')
        return None
    kind, type_, optional = match.group(1), match.group(2) or '', bool(match.group(3))
    if KINDS[kind] != bool(type_):
        need = 'needs a type' if KINDS[kind] else 'takes no type'
        faults.append(f'"{command}": argument "{key}" of kind {kind} {need}')
    if kind == 'Window' and key != 'window':
        faults.append(f'"{command}": the window argument is named "window"')
    return key, kind, type_, optional


def check(doc):
    """The rows grouped by owner, and the faults of the table as lines of text."""
    faults, seen, tables, owners = [], set(), set(), []
    for owner in doc.get('owners', []):
        namespace, table = owner.get('namespace', ''), owner.get('table', 'kCommands')
        if not IDENTIFIER.match(namespace) or '::' in namespace or not IDENTIFIER.match(table):
            faults.append(f'owner {namespace!r}: a namespace and a table are C++ names')
        if (namespace, table) in tables:
            faults.append(f'{namespace}::{table} is listed twice')
        tables.add((namespace, table))
        rows = []
        for command in owner.get('commands', []):
            name = command.get('name', '')
            check_name(name, NAME, 'a command name is lower-case letters, digits and _', seen, faults)
            runs = command.get('runs')
            if runs not in RUNS:
                faults.append(f'"{name}": runs is one of {sorted(RUNS)}, not {runs!r}')
            body = command.get('body', name)
            if not IDENTIFIER.match(body):
                faults.append(f'"{name}": its body {body!r} is not a C++ name')
            args = [read_arg(name, key, text, faults) for key, text in command.get('args', {}).items()]
            if len(args) > MAX_ARGS:
                faults.append(f'"{name}": a row holds at most {MAX_ARGS} arguments')
            rows.append({'name': name, 'runs': runs, 'body': body, 'args': args,
                         'why': command.get('why')})
        if not rows:
            faults.append(f'{namespace}::{table} has no commands')
        owners.append({'namespace': namespace, 'table': table, 'why': owner.get('why'), 'rows': rows})
    if not seen:
        faults.append('the table has no commands')
    return owners, faults


def spec_of(row):
    """The row's CommandSpec initializer, in the helpers of commands/spec.hpp."""
    parts = []
    for key, kind, type_, optional in row['args']:
        if kind == 'Window':
            parts.append('win()')
        elif kind == 'State':
            parts.append(f'state("{key}", "{type_}")')
        else:
            maker = 'opt' if optional else 'arg'
            extra = f', "{type_}"' if type_ else ''
            parts.append(f'{maker}("{key}", Kind::{kind}{extra})')
    mode = RUNS[row['runs']][0]
    return f'    cmd("{row["name"]}", Mode::{mode}, {{{", ".join(parts)}}}),'


def comment(text, indent=''):
    return [f'{indent}// {text}'] if text else []


def rows_header(owners):
    lines = [HEADER + '#include <array>\n\n#include "commands/spec.hpp"\n', 'namespace lib::table {', '',
             'inline constexpr auto kRows = std::to_array<CommandSpec>({']
    for owner in owners:
        for row in owner['rows']:
            lines += comment(row['why'], '    ') + [spec_of(row)]
    lines += ['});', '', '} // namespace lib::table', '']
    return '\n'.join(lines)


def declaration(row):
    name = row['body'].split('::')[-1]
    return RUNS[row['runs']][2].format(name)


def bodies_header(owners):
    lines = [HEADER + '#include "commands/dispatcher.hpp"\n']
    # A body named in another namespace is declared there first.
    elsewhere = {}
    for owner in owners:
        for row in owner['rows']:
            if '::' in row['body']:
                elsewhere.setdefault(row['body'].split('::')[0], []).append(declaration(row))
    for namespace, declared in elsewhere.items():
        lines += [f'namespace {namespace} {{', *declared, f'}} // namespace {namespace}', '']
    for owner in owners:
        namespace = owner['namespace']
        prefix = '' if namespace == 'lib' else 'lib::'
        lines += [f'namespace {namespace} {{', '']
        lines += [declaration(row) for row in owner['rows'] if '::' not in row['body']]
        lines += [''] + comment(owner['why'])
        lines += [f'inline constexpr {prefix}Body {owner["table"]}[] = {{']
        for row in owner['rows']:
            maker = RUNS[row['runs']][1]
            lines += comment(row['why'], '    ')
            lines.append(f'    {prefix}{maker}("{row["name"]}", {row["body"]}),')
        lines += ['};', '', f'}} // namespace {namespace}', '']
    every = ', '.join(f'{o["namespace"]}::{o["table"]}' for o in owners)
    lines += ['namespace lib {', '', '// Every feature\'s table: the program binds them all.',
              f'inline constexpr Bodies kEveryTable[] = {{{every}}};', '', '} // namespace lib', '']
    return '\n'.join(lines)


def write(owners, out):
    folder = os.path.join(out, 'commands')
    write_if_changed(os.path.join(folder, 'rows.hpp'), rows_header(owners))
    write_if_changed(os.path.join(folder, 'bodies.hpp'), bodies_header(owners))


def main():
    run(__doc__, check, write)


if __name__ == '__main__':
    main()
