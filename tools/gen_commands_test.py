#!/usr/bin/env python3
"""tools/gen_commands.py on small tables: each fault it refuses, and a sound table's headers."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'gen_commands.py')


def owner(*commands, **fields):
    return {'namespace': 'feature', **fields, 'commands': list(commands)}


def run_on(doc, folder):
    source = os.path.join(folder, 'commands.json')
    with open(source, 'w', encoding='utf-8') as f:
        json.dump(doc, f)
    done = subprocess.run([sys.executable, TOOL, source, folder], capture_output=True, text=True)
    return done.returncode, done.stderr, os.path.join(folder, 'commands')


def read(folder, name):
    with open(os.path.join(folder, name), encoding='utf-8') as f:
        return f.read()


class GenCommands(unittest.TestCase):
    def test_faults_are_refused_and_write_nothing(self):
        get = {'name': 'thing_get', 'runs': 'here', 'args': {}}
        cases = [
            ('listed twice', [owner(get), owner(get, table='kOther')]),
            ('listed twice', [owner(get), owner({**get, 'name': 'thing_set'})]),
            ('lower-case letters', [owner({**get, 'name': 'Thing'})]),
            ('runs is one of', [owner({**get, 'runs': 'soon'})]),
            ('not a C++ name', [owner({**get, 'body': 'thing-get'})]),
            ('no known kind', [owner({**get, 'args': {'path': 'File'}})]),
            ('needs a type', [owner({**get, 'args': {'state': 'State'}})]),
            ('takes no type', [owner({**get, 'args': {'path': 'Path Video'}})]),
            ('named "window"', [owner({**get, 'args': {'win': 'Window'}})]),
            ('at most 6', [owner({**get, 'args': {f'a{i}': 'String' for i in range(7)}})]),
            ('has no commands', [owner(get), owner(table='kEmpty')]),
        ]
        for fault, owners in cases:
            with self.subTest(fault), tempfile.TemporaryDirectory() as folder:
                code, err, out = run_on({'owners': owners}, folder)
                self.assertEqual(code, 1)
                self.assertIn(fault, err)
                self.assertFalse(os.path.exists(out))

    def test_a_sound_table_gives_rows_declarations_and_tables(self):
        doc = {'owners': [
            owner({'name': 'thing_get', 'runs': 'here', 'args': {'window': 'Window', 'id': 'Integer?'}},
                  {'name': 'thing_load', 'runs': 'later', 'body': 'load_body',
                   'args': {'state': 'State ThingState', 'mode': 'Choice a|b', 'note': 'Record Note?'},
                   'why': 'It waits.'}),
            owner({'name': 'other_scan', 'runs': 'blocking', 'body': 'feature::scan', 'args': {}},
                  namespace='other', table='kScans'),
        ]}
        with tempfile.TemporaryDirectory() as folder:
            code, err, out = run_on(doc, folder)
            self.assertEqual(code, 0, err)
            rows, bodies = read(out, 'rows.hpp'), read(out, 'bodies.hpp')
            self.assertIn('cmd("thing_get", Mode::Sync, {win(), opt("id", Kind::Integer)}),', rows)
            self.assertIn('    // It waits.\n    cmd("thing_load", Mode::Async, '
                          '{state("state", "ThingState"), arg("mode", Kind::Choice, "a|b"), '
                          'opt("note", Kind::Record, "Note")}),', rows)
            self.assertIn('lib::Reply thing_get(lib::Args& args);', bodies)
            self.assertIn('void load_body(lib::Args args, lib::Deferred answer);', bodies)
            self.assertIn('lib::later("thing_load", load_body),', bodies)
            # A body named in another namespace is declared in that one, once.
            self.assertIn('namespace feature {\nlib::Reply scan(lib::Args& args);\n}', bodies)
            self.assertEqual(bodies.count('scan(lib::Args& args);'), 1)
            self.assertIn('lib::blocking("other_scan", feature::scan),', bodies)
            self.assertIn('kEveryTable[] = {feature::kCommands, other::kScans};', bodies)
            # Unchanged headers keep their times, so configuring again rebuilds nothing.
            for name in ('rows.hpp', 'bodies.hpp'):
                os.utime(os.path.join(out, name), (1, 1))
            self.assertEqual(run_on(doc, folder)[0], 0)
            for name in ('rows.hpp', 'bodies.hpp'):
                self.assertEqual(os.stat(os.path.join(out, name)).st_mtime, 1)


if __name__ == '__main__':
    unittest.main()
