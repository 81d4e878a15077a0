#!/usr/bin/env python3
"""tools/messages.py on small catalogues: each rule it checks, broken once, and a sound one."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'messages.py')

SOUND = {
    'ko': {'common': {'cancelled': '취소했어요', 'progress': '{n} / {t}MB 받는 중'},
           'player': {'nothing': '재생할 파일이 없어요 "따옴표"\\'}},
    'en': {'common': {'cancelled': 'Cancelled', 'progress': 'Downloading {n} / {t}MB'},
           'player': {'nothing': 'There is nothing to play "quoted"\\'}},
    'ja': {'common': {'cancelled': 'キャンセルしました', 'progress': '{n} / {t}MB'},
           'player': {'nothing': '再生できるファイルがありません'}},
    'zh': {'common': {'cancelled': '已取消', 'progress': '{t}MB 中的 {n}'},
           'player': {'nothing': '没有可播放的文件'}},
}


def run_on(catalogue, raw=None):
    """Writes the catalogue ({language: document}; `raw` replaces one file's text) and runs the
    tool on it; gives the exit code, its messages and the header it wrote."""
    with tempfile.TemporaryDirectory() as root:
        for language, doc in catalogue.items():
            with open(os.path.join(root, f'{language}.json'), 'w', encoding='utf-8') as f:
                f.write(json.dumps(doc, ensure_ascii=False))
        for language, text in (raw or {}).items():
            with open(os.path.join(root, f'{language}.json'), 'w', encoding='utf-8') as f:
                f.write(text)
        out = os.path.join(root, 'gen', 'i18n', 'messages.hpp')
        done = subprocess.run([sys.executable, TOOL, '--messages', root, '--out', out],
                              capture_output=True, text=True)
        header = None
        if os.path.exists(out):
            with open(out, encoding='utf-8') as f:
                header = f.read()
        return done.returncode, done.stdout + done.stderr, header


def changed(edit):
    doc = json.loads(json.dumps(SOUND))
    edit(doc)
    return doc


class Catalogue(unittest.TestCase):
    def test_a_sound_catalogue_gives_one_constant_a_key_in_field_order(self):
        code, out, header = run_on(SOUND)
        self.assertEqual(code, 0, out)
        self.assertIn('namespace i18n::msg {', header)
        self.assertIn('inline constexpr LocalizedText cancelled{"취소했어요", "Cancelled", '
                      '"キャンセルしました", "已取消"};', header)
        # Quotes and backslashes stay the same text once compiled.
        self.assertIn(r'"재생할 파일이 없어요 \"따옴표\"\\"', header)
        self.assertEqual(header.count('namespace player {'), 1)

    def test_each_broken_rule_fails_and_writes_nothing(self):
        cases = {
            'a language lacks a key': (
                changed(lambda d: d['ja']['common'].pop('cancelled')),
                'ja.json lacks common.cancelled'),
            'a language has a key Korean has not': (
                changed(lambda d: d['zh']['player'].update(extra='多')),
                'zh.json has player.extra, which ko.json does not'),
            'a whole namespace is missing': (
                changed(lambda d: d['en'].pop('player')), 'en.json lacks player.nothing'),
            'two keys carry one Korean text': (
                changed(lambda d: [d[lang]['player'].update(again=d[lang]['common']['cancelled'])
                                   for lang in d]),
                'player.again repeats the Korean text of common.cancelled'),
            'a placeholder is lost in one language': (
                changed(lambda d: d['zh']['common'].update(progress='{n} MB')),
                'zh.json common.progress has other placeholders'),
            'a key is not a C++ name': (
                changed(lambda d: [d[lang]['common'].update({'bad-key': 'x' + lang})
                                   for lang in d]),
                '"bad-key" is not a usable C++ name'),
            'an empty text': (
                changed(lambda d: d['en']['common'].update(cancelled='')),
                'common.cancelled is not a non-empty text'),
        }
        for name, (catalogue, expected) in cases.items():
            with self.subTest(name):
                code, out, header = run_on(catalogue)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)
                self.assertIsNone(header)

    def test_a_key_written_twice_in_one_file_fails(self):
        # JSON readers keep the last of two equal keys; the catalogue would lose a text silently.
        text = '{"common": {"cancelled": "취소했어요", "cancelled": "취소", "progress": "{n} {t}"}}'
        code, out, header = run_on(SOUND, raw={'ko': text})
        self.assertEqual(code, 1, out)
        self.assertIn('key "cancelled" is written twice', out)
        self.assertIsNone(header)


if __name__ == '__main__':
    unittest.main()
