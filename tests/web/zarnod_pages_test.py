#!/usr/bin/python3
"""zarnod's pages in a real browser.

Chromium headless, driven through WebDriver, against a real zarnod, the
project daemons it starts (zarno-oru) and the real zarno-tools, with the
offline voice (espeak-ng) for speech. Everything stays on this machine:
zarnod listens on 127.0.0.1, every hosted service address points at a closed
loopback port, and the browser sends anything that is not loopback to a closed
loopback proxy and resolves no other host name.

The steps build on each other (one writer's session), so they run in order
and stop at the first failure.

  zarnod_pages_test.py --zarnod BIN --oru BIN --tools BIN --examples DIR
                       [--screenshots DIR]

With --screenshots the dashboard and a table read are saved there as PNG.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

ARGS = None
SECRET = 'sk-never-shown-7f3a9c'  # a key in zarnod's environment that no page may show


def closed_port():
    """A loopback port nothing listens on."""
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def find_browser():
    for path in ('/usr/lib/chromium/chromium', '/usr/bin/chromium', '/usr/bin/chromium-browser'):
        if os.path.exists(path):
            return path
    raise unittest.SkipTest('chromium is not installed')


def find_driver():
    path = shutil.which('chromedriver') or '/usr/bin/chromedriver'
    if not os.path.exists(path):
        raise unittest.SkipTest('chromedriver is not installed')
    return path


def media_seconds(path):
    out = subprocess.run(['ffprobe', '-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', path],
                         capture_output=True, text=True, check=True).stdout
    return float(out.strip())


class Browser(unittest.TestCase):
    """One zarnod with its own home, and one browser on it."""
    TOOLS_MISSING = False

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='zarnod-pages-')
        cls.home = os.path.join(cls.work, 'home')
        cls.downloads = os.path.join(cls.work, 'downloads')
        os.makedirs(cls.home)
        os.makedirs(cls.downloads)
        closed = 'http://127.0.0.1:%d' % closed_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith(('ZARNO_', 'AWS_'))}
        env.update({
            'HOME': cls.home,
            'XDG_CONFIG_HOME': os.path.join(cls.home, '.config'),
            'ZARNO_ORU_BIN': ARGS.oru,
            'ZARNO_TOOLS_PATH': os.path.join(cls.work, 'no-zarno-tools') if cls.TOOLS_MISSING else ARGS.tools,
            'ZARNO_EDGE_TTS_BIN': os.path.join(cls.work, 'no-edge-tts'),
            'ZARNO_STORAGE_ENDPOINT': closed,
            'ELEVENLABS_API_KEY': SECRET,
            'http_proxy': closed, 'https_proxy': closed, 'no_proxy': '127.0.0.1,localhost',
        })
        for p in ('VOICEBOX', 'KITTENTTS', 'ELEVENLABS', 'SONRA', 'OPENAI'):
            env['ZARNO_TTS_%s_ENDPOINT' % p] = closed
        for p in ('OPENAI', 'GEMINI', 'NANOBANANA'):
            env['ZARNO_IMAGE_%s_ENDPOINT' % p] = closed
        cls.env = env
        with open(os.path.join(cls.work, 'zarnod.err'), 'wb') as err:
            cls.zarnod = subprocess.Popen([ARGS.zarnod], env=env, stdout=subprocess.DEVNULL, stderr=err)
        runtime = os.path.join(cls.home, '.zarno', 'runtime.json')
        deadline = time.time() + 20
        while not os.path.exists(runtime):
            if time.time() > deadline or cls.zarnod.poll() is not None:
                raise RuntimeError('zarnod did not start: ' + open(os.path.join(cls.work, 'zarnod.err')).read())
            time.sleep(0.05)
        with open(runtime) as f:
            cls.base = 'http://127.0.0.1:%d' % json.load(f)['port']

        options = webdriver.ChromeOptions()
        options.binary_location = find_browser()
        for flag in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                     '--window-size=1280,1000', '--no-first-run', '--no-default-browser-check',
                     '--disable-background-networking', '--disable-component-update', '--disable-sync',
                     '--disable-default-apps', '--disable-extensions', '--disable-domain-reliability',
                     '--disable-client-side-phishing-detection', '--metrics-recording-only', '--mute-audio',
                     '--autoplay-policy=no-user-gesture-required',
                     # Nothing but loopback: other addresses go to a closed loopback
                     # proxy, other names resolve to nothing.
                     '--proxy-server=' + closed,
                     '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost',
                     '--user-data-dir=' + os.path.join(cls.work, 'chromium')):
            options.add_argument(flag)
        options.add_experimental_option('prefs', {'download.default_directory': cls.downloads,
                                                  'download.prompt_for_download': False,
                                                  'safebrowsing.enabled': False})
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
        cls.driver = webdriver.Chrome(service=Service(find_driver()), options=options)
        cls.driver.set_script_timeout(120)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.driver.quit()
        except Exception:
            pass
        cls.zarnod.send_signal(signal.SIGTERM)
        try:
            cls.zarnod.wait(timeout=20)
        except subprocess.TimeoutExpired:
            cls.zarnod.kill()
        if os.environ.get('ZARNO_WEB_KEEP'):
            print('kept', cls.work, file=sys.stderr)
        else:
            shutil.rmtree(cls.work, ignore_errors=True)

    # ---- helpers ----

    def open(self, path):
        self.driver.get(self.base + path)

    def wait(self, cond, timeout=30, what='condition'):
        def safe(d):
            try:
                return cond(d)
            except (StaleElementReferenceException, WebDriverException):
                return False
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(safe)
        except Exception:
            self.fail('timed out waiting for %s\npage says:\n%s\nbrowser log:\n%s' % (
                what, self.driver.find_element(By.TAG_NAME, 'main').text[:3000], self.browser_log()))

    def browser_log(self):
        try:
            return '\n'.join(e['message'] for e in self.driver.get_log('browser'))
        except Exception:
            return ''

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def finds(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def text(self, css):
        # Lists are drawn again when events arrive: read from a fresh element.
        for _ in range(20):
            try:
                return self.find(css).text
            except StaleElementReferenceException:
                time.sleep(0.05)
        return self.find(css).text

    def attr(self, css, name):
        for _ in range(20):
            try:
                return self.find(css).get_attribute(name)
            except StaleElementReferenceException:
                time.sleep(0.05)
        return self.find(css).get_attribute(name)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def api(self, method, path, body=None):
        """A request from inside the page, as the page's own scripts make them."""
        return self.driver.execute_async_script('''
            const [method, path, body, done] = arguments;
            const init = {method, headers: {'Content-Type': 'application/json',
                'X-Zarnod-Token': document.querySelector('meta[name="zarnod-token"]').content}};
            if (method !== 'GET') init.body = JSON.stringify(body || {});
            fetch(path, init).then(async (r) => done({status: r.status, body: await r.json().catch(() => null)}));
        ''', method, path, body)

    def dashboard(self, project):
        self.driver.get(self.base + '/dashboard/?projectPath=' + self.js('return encodeURIComponent(arguments[0])', project))
        self.wait(lambda d: d.find_element(By.TAG_NAME, 'body').get_attribute('data-ready') == 'true', 60,
                  'the dashboard to load')

    def shot(self, name, css):
        if not ARGS.screenshots:
            return
        os.makedirs(ARGS.screenshots, exist_ok=True)
        el = self.find(css)
        self.js('arguments[0].scrollIntoView({block: "start"})', el)
        el.screenshot(os.path.join(ARGS.screenshots, name))

    def sideways(self):
        """The elements that stick out past the right edge of the page (none when it reflows)."""
        return self.js('''const w = document.documentElement.clientWidth;
            if (document.documentElement.scrollWidth <= w + 1) return [];
            return [...document.querySelectorAll('body *')].filter((e) => e.getBoundingClientRect().right > w + 1)
                .slice(0, 5).map((e) => e.tagName + '.' + e.className + ' ' + Math.round(e.getBoundingClientRect().right));''')


class MissingTools(Browser):
    """zarnod without zarno-tools: the pages say what is missing."""
    TOOLS_MISSING = True

    def test_every_page_that_needs_the_tool_says_so(self):
        script = os.path.join(self.work, 'the-night-ferry.fountain')
        shutil.copy(os.path.join(ARGS.examples, 'the-night-ferry.fountain'), script)
        self.open('/projects/')
        self.wait(lambda d: 'No projects yet' in self.text('#projects'), what='the empty list')
        self.find('#add-path').send_keys(script + Keys.ENTER)
        self.wait(lambda d: self.finds('#add-result .notice-error'), 30, 'the refusal')
        self.assertIn('zarno-tools is missing', self.text('#add-result'))

        project = os.path.join(self.work, 'harbour-lights')
        shutil.copytree(os.path.join(ARGS.examples, 'harbour-lights'), project)
        self.assertEqual(self.api('POST', '/api/projects', {'path': project})['status'], 200)
        self.dashboard(project)
        self.assertIn('zarno-tools', self.text('#cast'))
        self.assertTrue(self.finds('.outline > li'))  # what needs no tool is still shown

        self.open('/settings/')
        self.wait(lambda d: self.finds('#profiles .notice-error'), what='the voice profiles message')
        self.assertIn('zarno-tools', self.text('#profiles'))


class Session(Browser):
    """One writer's session with the bundled screenplay."""

    def test_01_import_the_screenplay(self):
        cls = type(self)
        script = os.path.join(self.work, 'the-night-ferry.fountain')
        shutil.copy(os.path.join(ARGS.examples, 'the-night-ferry.fountain'), script)
        self.open('/projects/')
        self.wait(lambda d: 'No projects yet' in self.text('#projects'), what='the empty list')
        self.find('#add-path').send_keys(script)
        self.find('#add-form button[type=submit]').click()
        self.wait(lambda d: self.finds('#add-result .notice-ok, #add-result .notice-error'), 60, 'the import')
        self.assertTrue(self.finds('#add-result .notice-ok'), self.text('#add-result'))
        cls.project = os.path.join(self.work, 'the-night-ferry')
        self.assertTrue(os.path.exists(os.path.join(cls.project, 'story', 'story.json')))
        item = self.wait(lambda d: d.find_element(By.CSS_SELECTOR, '.project-list li a.project-title'), what='the list')
        self.assertEqual(item.text, 'The Night Ferry')
        self.assertIn('0 open findings', self.text('.project-list li'))
        item.click()
        self.wait(lambda d: d.find_element(By.TAG_NAME, 'body').get_attribute('data-ready') == 'true', 60,
                  'the dashboard to load')

    def test_02_outline_shows_scenes_in_order(self):
        scenes = self.finds('.outline > li .scene-heading')
        self.assertGreater(len(scenes), 3)
        self.assertIn('NORTH QUAY', scenes[0].text)
        self.assertTrue(scenes[0].text.startswith('1.'))
        self.assertEqual(self.text('#project-title'), 'The Night Ferry')
        # The first Tab reaches the skip link, which leads past the navigation.
        self.find('body').send_keys(Keys.TAB)
        skip = self.driver.switch_to.active_element
        self.assertEqual(skip.text, 'Skip to content')
        skip.send_keys(Keys.ENTER)
        self.assertEqual(self.driver.switch_to.active_element.get_attribute('id'), 'main')

    def test_03_analyse_now_shows_progress_then_findings(self):
        self.js('''
            const bar = document.getElementById('analysis-bar');
            window.seenProgress = [];
            new MutationObserver(() => window.seenProgress.push(bar.getAttribute('value'))).observe(
                bar, {attributes: true, attributeFilter: ['value']});''')
        # Keyboard only: focus the button and press Enter.
        self.find('#analyse').send_keys(Keys.ENTER)
        self.wait(lambda d: not self.find('#analysis-progress').get_attribute('hidden'), what='the progress bar')
        self.wait(lambda d: self.text('#analysis-text').startswith('Done'), 120, 'the analysis to finish')
        values = [v for v in self.js('return window.seenProgress') if v is not None]
        self.assertEqual(float(values[-1]), 100.0)
        self.assertGreater(len(values), 1, 'the bar moved only once: %r' % values)
        self.wait(lambda d: len(self.finds('.findings .finding')) > 0 and not self.finds('[aria-busy]'), 30,
                  'findings after the analysis')
        self.assertIn('finding', self.text('#stats'))

    def test_04_acknowledge_with_a_note_changes_the_log(self):
        signal_id = self.find('.findings .finding').get_attribute('data-signal-id')
        sel = '.finding[data-signal-id="%s"]' % signal_id
        self.assertEqual(self.attr(sel, 'data-state'), 'detected')
        self.assertIn('1 event in the log', self.text(sel))
        # Keyboard only: type the note, Tab to Acknowledge, press Enter.
        self.find(sel + ' .finding-actions input').send_keys('Keeping it: the quiet is the point')
        self.driver.switch_to.active_element.send_keys(Keys.TAB)
        self.assertEqual(self.driver.switch_to.active_element.get_attribute('data-action'), 'ack')
        self.driver.switch_to.active_element.send_keys(Keys.ENTER)
        self.wait(lambda d: self.attr(sel, 'data-state') == 'acknowledged', what='the new state')
        self.assertIn('2 events in the log', self.text(sel))
        with open(os.path.join(self.project, '.zarno', 'signals.jsonl')) as f:
            log = f.read().splitlines()
        last = json.loads(log[-1])
        self.assertEqual((last['signalId'], last['eventType'], last['note']),
                         (signal_id, 'acknowledged', 'Keeping it: the quiet is the point'))
        # The filter shows it under its new state, and the chart counts it.
        Select(self.find('#f-state')).select_by_value('acknowledged')
        self.wait(lambda d: [f.get_attribute('data-signal-id') for f in self.finds('.findings .finding')] == [signal_id],
                  what='the state filter')
        Select(self.find('#f-state')).select_by_value('')
        self.wait(lambda d: any('acknowledged: 1' in t.get_attribute('textContent')
                                for t in self.finds('.chart-svg title')), what='the state chart')

    def test_05_statistics_are_svg_charts(self):
        charts = self.finds('#stats figure.chart')
        self.assertEqual([c.find_element(By.TAG_NAME, 'figcaption').text for c in charts],
                         ['By state', 'By severity', 'By domain', 'Findings per scene, in story order'])
        for c in charts:
            self.assertTrue(c.find_elements(By.CSS_SELECTOR, 'svg rect'))
        self.shot('zarnod-dashboard.png', 'main')

    def test_06_pdf_report_downloads(self):
        self.find('#report').click()
        pdf = os.path.join(self.downloads, 'report.pdf')
        self.wait(lambda d: os.path.exists(pdf) and os.path.getsize(pdf) > 0, 60, 'the PDF download')
        with open(pdf, 'rb') as f:
            self.assertEqual(f.read(5), b'%PDF-')

    def test_07_cast_a_voice_and_hear_an_audition(self):
        # Nobody has a voice yet: one button casts everyone with the offline voices.
        self.assertEqual(Select(self.find('.cast-row select')).first_selected_option.get_attribute('value'), '')
        self.find('#cast-auto').click()
        self.wait(lambda d: not self.finds('#cast-auto') and all(
            Select(s).first_selected_option.get_attribute('value') for s in self.finds('.cast-row select')),
            60, 'every character to be cast')
        row = self.find('.cast-row')
        character = row.get_attribute('data-character-id')
        sel = Select(row.find_element(By.TAG_NAME, 'select'))
        options = [o.get_attribute('value') for o in sel.options]
        self.assertIn('offline-bass', options)
        sel.select_by_value('offline-bass')
        self.wait(lambda d: 'Voice saved' in row.text, what='the voice to be saved')
        casting = os.path.join(self.project, 'assets', 'characters', character, 'casting.json')
        with open(casting) as f:
            self.assertEqual(json.load(f)['voiceProfileId'], 'offline-bass')
        row.find_element(By.CSS_SELECTOR, 'button.audition').click()
        audio = self.wait(lambda d: row.find_element(By.CSS_SELECTOR, '.audition-player audio'), 120, 'the audition')
        self.wait(lambda d: self.js('return arguments[0].readyState', audio) >= 1, 30, 'the audition to load')
        self.assertGreater(self.js('return arguments[0].duration', audio), 0.3)

    def test_08_table_read_with_line_progress(self):
        cls = type(self)
        self.find('#start-read').click()
        self.wait(lambda d: len(self.finds('#read-lines li')) > 0, 120, 'the first voiced line')
        self.wait(lambda d: self.text('#read-text').startswith('Done'), 600, 'the table read to finish')
        self.assertGreater(len(self.finds('#read-lines li')), 10)
        read = self.wait(lambda d: d.find_element(By.CSS_SELECTOR, '#reads details.read[open]'), 30, 'the new read')
        cls.read_dir = os.path.join(self.project, 'audio', 'table-reads', read.get_attribute('data-read-id'))
        audio = read.find_element(By.CSS_SELECTOR, 'audio.full-mix')
        self.wait(lambda d: self.js('return arguments[0].readyState', audio) >= 1, 30, 'the full mix to load')
        self.assertAlmostEqual(self.js('return arguments[0].duration', audio),
                               media_seconds(os.path.join(self.read_dir, 'full-mix.mp3')), delta=0.5)
        tracks = [t.get_attribute('data-track') for t in read.find_elements(By.CSS_SELECTOR, '.tracks li')]
        self.assertIn('narrator', tracks)
        self.shot('zarnod-table-read.png', 'section[aria-labelledby="reads-heading"]')

    def test_09_a_line_of_the_plan_seeks_the_mix_to_it(self):
        read = self.find('#reads details.read[open]')
        audio = read.find_element(By.CSS_SELECTOR, 'audio.full-mix')
        # Where each line really starts in the mix: the mix is every clip (or a
        # silence of the line's planned length) in reading order.
        with open(os.path.join(self.read_dir, 'sequence.json')) as f:
            sequence = json.load(f)
        starts, at = {}, 0.0
        for entry in sequence:
            starts[entry['elementId']] = at
            at += media_seconds(os.path.join(self.read_dir, entry['audioFile'])) if entry['hasAudio'] \
                else entry['duration'] / 1000
        probe = self.js('''return fetch(arguments[0].currentSrc, {headers: {Range: 'bytes=0-1'}})
            .then((r) => r.status)''', audio)
        self.assertEqual(probe, 206, 'a browser seeks in the mix with byte ranges')
        plan = read.find_elements(By.CSS_SELECTOR, '.plan li')
        # Every line of the plan shows the words read, not an element id.
        self.assertEqual(read.find_elements(By.CSS_SELECTOR, '.plan .element-id'), [])
        target = plan[len(plan) * 2 // 3]
        want = starts[target.get_attribute('data-element-id')]
        target.find_element(By.TAG_NAME, 'button').send_keys(Keys.ENTER)  # keyboard only
        self.wait(lambda d: abs(self.js('return arguments[0].currentTime', audio) - want) < 1.5, 10,
                  'the seek to %.1f s (the page went to %.1f s)' % (want, float(target.get_attribute('data-start')) / 1000))

    def test_10_story_text_is_shown_as_text(self):
        # A script whose heading and speech look like markup.
        script = os.path.join(self.work, 'markup.fountain')
        with open(script, 'w') as f:
            f.write('INT. <B>ROOM</B> - DAY\n\nA <img src=x onerror="document.title=1"> hangs.\n\n'
                    'ANA\nHello <i>there</i>.\n\nINT. HALL - NIGHT\n\nANA\nBye.\n')
        answer = self.api('POST', '/api/projects', {'path': script})
        self.assertEqual(answer['status'], 200, answer)
        self.dashboard(answer['body']['path'])
        heading = self.find('.outline > li .scene-heading')
        self.assertIn('<B>ROOM</B>', heading.text)
        self.assertEqual(self.finds('.outline b, .outline img'), [])

    def test_11_console_streams_events_with_pause_and_filter(self):
        self.open('/console/')
        self.wait(lambda d: self.text('#stream-state') == 'Live', what='the event stream')
        self.api('POST', '/api/analyze', {'projectPath': self.project})
        self.wait(lambda d: len(self.finds('#events li[data-topic="oru.analysis.completed"]')) > 0, 60,
                  'the analysis events')
        # Paused: new events wait and are counted; resumed: they appear.
        self.find('#pause').click()
        shown = len(self.finds('#events li'))
        self.api('POST', '/api/analyze', {'projectPath': self.project})
        self.wait(lambda d: 'waiting' in self.text('#pause'), 60, 'events held while paused')
        self.assertEqual(len(self.finds('#events li')), shown)
        self.find('#pause').click()
        self.assertGreater(len(self.finds('#events li')), shown)
        self.find('#filter').send_keys('analysis.completed')
        visible = [li for li in self.finds('#events li') if li.is_displayed()]
        self.assertTrue(visible)
        self.assertTrue(all(li.get_attribute('data-topic') == 'oru.analysis.completed' for li in visible))
        self.wait(lambda d: self.finds('#log .log-tail li') or 'empty' in self.text('#log'), what='the log tail')

    def test_12_settings_never_show_a_key(self):
        self.open('/settings/')
        self.wait(lambda d: self.finds('tr[data-profile="narrator"]'), what='the built-in voices')
        self.find('#add-profile').click()
        row = self.finds('#profile-rows tr')[-1]
        row.find_element(By.NAME, 'id').send_keys('maren')
        Select(row.find_element(By.NAME, 'provider')).select_by_value('elevenlabs')
        row.find_element(By.NAME, 'providerVoiceId').send_keys('voice-123')
        row.find_element(By.NAME, 'apiKeyEnv').send_keys('ELEVENLABS_API_KEY')
        row.find_element(By.XPATH, './/button[text()="Save"]').click()
        saved = self.wait(lambda d: d.find_element(By.CSS_SELECTOR, 'tr[data-profile="maren"]'), what='the profile')
        self.assertIn('ELEVENLABS_API_KEY is set', saved.text)
        with open(os.path.join(self.home, '.config', 'zarno', 'voices.json')) as f:
            stored = json.load(f)
        self.assertEqual(stored['profiles']['maren']['apiKeyEnv'], 'ELEVENLABS_API_KEY')
        self.assertNotIn(SECRET, self.driver.page_source)
        self.assertNotIn(SECRET, json.dumps(self.api('GET', '/api/settings', None)))
        self.assertEqual(self.finds('input[type=password]'), [])
        # Offline fallback and the projects folder are saved.
        self.find('#offline-fallback').click()
        self.find('#projects-folder').send_keys(self.work)
        self.find('#settings-form button[type=submit]').click()
        self.wait(lambda d: 'Saved' in self.text('#save-result'), what='the settings to be saved')
        self.assertEqual(self.api('GET', '/api/settings', None)['body']['offlineFallback'], True)

    def test_13_a_daemon_that_cannot_start_is_explained(self):
        broken = os.path.join(self.work, 'broken')
        shutil.copytree(os.path.join(self.project, 'story'), os.path.join(broken, 'story'))
        os.makedirs(os.path.join(broken, '.zarno'))
        os.chmod(os.path.join(broken, '.zarno'), 0o777)  # the daemon refuses a group-writable .zarno
        self.assertEqual(self.api('POST', '/api/projects', {'path': broken})['status'], 200)
        self.dashboard(broken)
        message = self.text('#page-message')
        self.assertIn('could not start', message)
        self.assertIn('.zarno', message)
        # The story is still shown from its files.
        self.assertTrue(self.finds('.outline > li'))
        # A project whose folder went away stays listed as missing until the
        # writer takes it off the list.
        shutil.rmtree(broken)
        self.open('/projects/')
        item = '.project-list li[data-path="%s"]' % broken
        self.wait(lambda d: self.finds(item), what='the missing project')
        self.assertIn('Missing', self.text(item))
        self.find(item + ' button.forget').click()
        self.wait(lambda d: not self.finds(item), what='the project to leave the list')
        self.assertTrue(self.finds('.project-list li[data-path="%s"]' % self.project))

    def test_14_pages_reflow_at_200_percent_in_a_narrow_window(self):
        # 640 device pixels at a zoom of 2: a 320 CSS pixel wide page.
        self.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                                    {'width': 320, 'height': 800, 'deviceScaleFactor': 2, 'mobile': False})
        try:
            for path in ('/projects/', '/console/', '/settings/'):
                self.open(path)
                self.wait(lambda d: not self.finds('[aria-busy="true"]'), what=path + ' to load')
                self.assertEqual(self.sideways(), [], path + ' scrolls sideways')
            self.dashboard(self.project)
            self.assertEqual(self.sideways(), [], 'the dashboard scrolls sideways')
        finally:
            self.driver.execute_cdp_cmd('Emulation.clearDeviceMetricsOverride', {})


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument('--zarnod', required=True)
    parser.add_argument('--oru', required=True)
    parser.add_argument('--tools', required=True)
    parser.add_argument('--examples', required=True)
    parser.add_argument('--screenshots')
    ARGS, rest = parser.parse_known_args()
    for name in ('zarnod', 'oru', 'tools', 'examples', 'screenshots'):
        if getattr(ARGS, name):
            setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    unittest.main(argv=[sys.argv[0]] + rest, failfast=True, verbosity=2)


if __name__ == '__main__':
    main()
