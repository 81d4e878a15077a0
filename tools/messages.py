#!/usr/bin/env python3
"""The backend's message catalogue: src/i18n/messages/<language>.json, one object of
namespaces, each an object of keys and texts. Checks that every language has the same keys,
that no two keys carry the same Korean text, and that each text keeps its key's placeholders;
with --out, writes the header of i18n::LocalizedText constants (i18n::msg::<namespace>::<key>)
that the call sites use. Exits 1, naming each fault, when the catalogue is broken."""
import argparse
import json
import os
import re
import sys

# The order of i18n::LocalizedText's fields.
LANGUAGES = ('ko', 'en', 'ja', 'zh')
NAME = re.compile(r'^[a-z][a-z0-9_]*$')
PLACEHOLDER = re.compile(r'\{[a-z_]*\}')
# C++ keywords a namespace or key could collide with.
RESERVED = {'and', 'auto', 'bool', 'break', 'case', 'char', 'class', 'const', 'default',
            'delete', 'do', 'double', 'else', 'enum', 'false', 'float', 'for', 'if', 'int',
            'long', 'namespace', 'new', 'not', 'or', 'private', 'public', 'return', 'short',
            'signed', 'static', 'struct', 'switch', 'this', 'true', 'union', 'unsigned', 'using',
            'void', 'while'}


class Broken(Exception):
    pass


def unique_object(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise Broken(f'key "{key}" is written twice')
        seen[key] = value
    return seen


def read_language(folder, language):
    """The language's texts as {(namespace, key): text}, in file order."""
    path = os.path.join(folder, f'{language}.json')
    try:
        with open(path, encoding='utf-8') as f:
            doc = json.load(f, object_pairs_hook=unique_object)
    except (OSError, ValueError, Broken) as e:
        raise Broken(f'{path}: {e}') from None
    if not isinstance(doc, dict):
        raise Broken(f'{path}: not an object of namespaces')
    texts = {}
    for ns, keys in doc.items():
        if not isinstance(keys, dict):
            raise Broken(f'{path}: namespace "{ns}" is not an object of keys')
        for key, text in keys.items():
            if not isinstance(text, str) or not text:
                raise Broken(f'{path}: {ns}.{key} is not a non-empty text')
            texts[(ns, key)] = text
    return texts


def problems_of(catalogue):
    """Every fault of the catalogue ({language: {(ns, key): text}}), one line each."""
    problems = []
    korean = catalogue['ko']
    for ns, key in korean:
        for part in (ns, key):
            if not NAME.match(part) or part in RESERVED:
                problems.append(f'"{ns}.{key}": "{part}" is not a usable C++ name')
    for language in LANGUAGES[1:]:
        texts = catalogue[language]
        for ns, key in korean:
            if (ns, key) not in texts:
                problems.append(f'{language}.json lacks {ns}.{key}')
        for ns, key in texts:
            if (ns, key) not in korean:
                problems.append(f'{language}.json has {ns}.{key}, which ko.json does not')
    first_key = {}
    for (ns, key), text in korean.items():
        other = first_key.setdefault(text, f'{ns}.{key}')
        if other != f'{ns}.{key}':
            problems.append(f'{ns}.{key} repeats the Korean text of {other}: "{text}"')
    for (ns, key), text in korean.items():
        wanted = sorted(PLACEHOLDER.findall(text))
        for language in LANGUAGES[1:]:
            other = catalogue[language].get((ns, key))
            if other is not None and sorted(PLACEHOLDER.findall(other)) != wanted:
                problems.append(f'{language}.json {ns}.{key} has other placeholders than ko.json')
    return problems


def cpp_string(text):
    out = []
    for ch in text:
        if ch in '"\\':
            out.append('\\' + ch)
        elif ord(ch) < 0x20:
            out.append(f'\\{ord(ch):03o}')
        else:
            out.append(ch)
    return '"' + ''.join(out) + '"'


def header(catalogue):
    lines = ['#pragma once',
             '// Generated from src/i18n/messages/*.json by tools/messages.py; edit those.',
             '#include "i18n/i18n.hpp"', '', 'namespace i18n::msg {']
    current = None
    for ns, key in catalogue['ko']:
        if ns != current:
            if current is not None:
                lines.append(f'}} // namespace {current}')
            lines.append(f'namespace {ns} {{')
            current = ns
        texts = ', '.join(cpp_string(catalogue[lang][(ns, key)]) for lang in LANGUAGES)
        lines.append(f'inline constexpr LocalizedText {key}{{{texts}}};')
    if current is not None:
        lines.append(f'}} // namespace {current}')
    lines += ['} // namespace i18n::msg', '']
    return '\n'.join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('--messages', required=True, help='the folder of <language>.json')
    parser.add_argument('--out', help='the header to write')
    args = parser.parse_args()
    try:
        catalogue = {lang: read_language(args.messages, lang) for lang in LANGUAGES}
    except Broken as e:
        print(f'message catalogue: {e}', file=sys.stderr)
        return 1
    problems = problems_of(catalogue)
    if problems:
        print('message catalogue:\n  ' + '\n  '.join(problems), file=sys.stderr)
        return 1
    if args.out:
        text = header(catalogue)
        try:
            with open(args.out, encoding='utf-8') as f:
                if f.read() == text:
                    return 0  # unchanged: nothing that includes it recompiles
        except OSError:
            pass
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        with open(args.out, 'w', encoding='utf-8') as f:
            f.write(text)
    print(f'message catalogue: {len(catalogue["ko"])} keys in {len(LANGUAGES)} languages')
    return 0


if __name__ == '__main__':
    sys.exit(main())
