#!/usr/bin/env python3
"""tools/folder_graph.py on small trees: each rule it checks, broken once, and a sound tree."""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'folder_graph.py')


def run_on(files):
    """Writes `files` (path under src/ -> text) to a fresh tree and runs the tool on it."""
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, 'src', rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w', encoding='utf-8') as f:
                f.write(text)
        done = subprocess.run([sys.executable, TOOL, '--root', root], capture_output=True,
                              text=True)
        return done.returncode, done.stdout


SOUND = {
    'base/text.hpp': '#pragma once\n#include <string>\n',
    'store/store.cpp': '#include "store/store.hpp"\n#include "base/text.hpp"\n',
    'store/store.hpp': '#pragma once\n',
    'app/main.cpp': '#include "store/store.hpp"\n#include "app/run.hpp"\n',
    'app/run.hpp': '#pragma once\n#include "shell/gtk/x.hpp"\n',
    'shell/gtk/x.hpp': '#pragma once\n#include "x.hpp"\n',
}


class Layering(unittest.TestCase):
    def test_a_layered_tree_passes_and_shows_its_graph(self):
        code, out = run_on(SOUND)
        self.assertEqual(code, 0, out)
        self.assertIn('app -> shell (1), store (1)', out)
        self.assertIn('store -> base (1)', out)

    def test_the_folders_built_on_the_player_may_include_it(self):
        code, out = run_on({**SOUND, 'player/player.hpp': '#pragma once\n',
                            'online/tool.cpp': '#include "player/player.hpp"\n'})
        self.assertEqual(code, 0, out)
        self.assertIn('online -> player (1)', out)

    def test_each_broken_rule_fails(self):
        cases = [
            ('a cycle', {'base/text.hpp': '#pragma once\n',
                         'store/store.hpp': '#pragma once\n#include "history/h.hpp"\n',
                         'history/h.hpp': '#pragma once\n#include "store/store.hpp"\n'},
             'include cycle between history, store'),
            ('base includes ours', {'base/text.hpp': '#include "store/store.hpp"\n',
                                    'store/store.hpp': '#pragma once\n'},
             'base/text.hpp -> store/store.hpp'),
            ('app included', {'app/lib.hpp': '#pragma once\n',
                              'store/store.cpp': '#include "app/lib.hpp"\n'},
             'store/store.cpp -> app/lib.hpp'),
            ('the network reaches the player', {
                'player/player.hpp': '#pragma once\n',
                'net/tool.cpp': '#include "store/store.hpp"\n',
                'store/store.hpp': '#pragma once\n#include "player/player.hpp"\n'},
             'net/ reaches player/, which only app, clip, desktop, online build on:\n'
             '      net/tool.cpp -> store/store.hpp\n'
             '      store/store.hpp -> player/player.hpp'),
        ]
        for name, files, says in cases:
            code, out = run_on({**SOUND, **files})
            self.assertEqual(code, 1, name)
            self.assertIn(says, out, name)


if __name__ == '__main__':
    unittest.main()
