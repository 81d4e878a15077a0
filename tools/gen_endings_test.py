#!/usr/bin/env python3
"""tools/gen_endings.py on small tables: each fault it refuses, and a sound table's header."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'gen_endings.py')
FLAGS = {'listed': 'listed', 'open': 'offered'}
FIELDS = {'reader': 'the reader', 'copyAs': 'the container'}


def table(*endings):
    return {'flags': FLAGS, 'fields': FIELDS, 'endings': list(endings)}


def run_on(doc, folder):
    source = os.path.join(folder, 'table.json')
    out = os.path.join(folder, 'out.hpp')
    with open(source, 'w', encoding='utf-8') as f:
        json.dump(doc, f)
    done = subprocess.run([sys.executable, TOOL, source, out], capture_output=True, text=True)
    return done.returncode, done.stderr, out


class GenEndings(unittest.TestCase):
    def test_faults_are_refused_and_write_nothing(self):
        mp4 = {'ending': 'mp4', 'kind': 'video', 'flags': ['listed']}
        cases = [
            ('listed twice', table(mp4, mp4)),
            ('1 to 8 lower-case', table({'ending': 'MP4', 'kind': 'video', 'flags': []})),
            ('unknown kind', table({'ending': 'mp4', 'kind': 'film', 'flags': []})),
            ('unknown flag', table({'ending': 'mp4', 'kind': 'video', 'flags': ['desktop']})),
            ('a reader belongs', table({'ending': 'mp4', 'kind': 'video', 'flags': [],
                                        'reader': 'srt'})),
            ('a reader belongs', table({'ending': 'srt', 'kind': 'subtitle', 'flags': [],
                                        'reader': 'vobsub'})),
            ('copyAs belongs', table({'ending': 'srt', 'kind': 'subtitle', 'flags': [],
                                      'copyAs': 'mp4'})),
        ]
        for fault, doc in cases:
            with self.subTest(fault), tempfile.TemporaryDirectory() as folder:
                code, err, out = run_on(doc, folder)
                self.assertEqual(code, 1)
                self.assertIn(fault, err)
                self.assertFalse(os.path.exists(out))

    def test_a_sound_table_gives_its_rows_and_is_not_rewritten_unchanged(self):
        doc = table({'ending': 'mp4', 'kind': 'video', 'flags': ['listed', 'open'], 'copyAs': 'mp4'},
                    {'ending': 'ass', 'kind': 'subtitle', 'flags': [], 'reader': 'ass'})
        with tempfile.TemporaryDirectory() as folder:
            code, err, out = run_on(doc, folder)
            self.assertEqual(code, 0, err)
            with open(out, encoding='utf-8') as f:
                text = f.read()
            self.assertIn('kOpen = 1u << 1,', text)
            self.assertIn('{"mp4", Kind::Video, kListed | kOpen, "", "mp4"},', text)
            self.assertIn('{"ass", Kind::Subtitle, 0, "ass", ""},', text)
            # An unchanged header keeps its time, so configuring again rebuilds nothing.
            os.utime(out, (1, 1))
            self.assertEqual(run_on(doc, folder)[0], 0)
            self.assertEqual(os.stat(out).st_mtime, 1)


if __name__ == '__main__':
    unittest.main()
