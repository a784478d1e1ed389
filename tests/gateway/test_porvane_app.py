"""Tests of the Python library for application programs (sdk/python/porvane_app.py).

The test plays the gateway's side of the block itself, byte by byte as the gateway
writes it, so a layout mistake on either side shows. Run by ctest with PYTHONPATH set to
sdk/python and ECHO_STANDING_PY naming the sample in the build tree.
"""

import ctypes
import mmap
import os
import platform
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import porvane_app
from porvane_app import Answer, ExecutorState, ServeEnd, ServerState

BLOCK_SIZE = 5242880
PATIENCE = 20.0  # seconds; only a guard against a hanging test
# A wake-up takes microseconds; this bound only has to stay far below the waits that would
# end the same call without one (a 10 s wait of the program, a 2 s one of the gateway),
# and far above what a busy machine adds.
WOKEN_WITHIN = 0.2

# The test's own futex calls, as the gateway makes them: shared, on its own mapping.
SYS_FUTEX = {"x86_64": 202, "aarch64": 98}.get(platform.machine())
FUTEX_WAIT, FUTEX_WAKE, FUTEX_PRIVATE_FLAG = 0, 1, 128
_syscall = ctypes.CDLL(None, use_errno=True).syscall
_syscall.restype = ctypes.c_long


class _Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


def wait_until(condition):
    deadline = time.monotonic() + PATIENCE
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.0001)
    return True


def sleeps_in_shared_futex(thread_id, address=None):
    """True while thread thread_id of this process sleeps in a shared futex call (the
    interpreter's own locks use private ones), on address when it is given: its current
    system call as /proc shows it, "<number> <first argument> <second argument> ..."."""
    try:
        with open("/proc/self/task/%d/syscall" % thread_id) as stream:
            fields = stream.read().split()
    except OSError:
        return False
    if len(fields) < 3 or fields[0] != str(SYS_FUTEX):
        return False
    if int(fields[2], 16) & FUTEX_PRIVATE_FLAG:
        return False
    return address is None or int(fields[1], 16) == address


class GatewayBlock:
    """The gateway's side: creates /dev/shm/<name> (all zero, 5 MiB) and removes it."""

    _counter = 0

    def __init__(self, size=BLOCK_SIZE):
        GatewayBlock._counter += 1
        self.name = "gwtest_py_%d_%d_MMF" % (os.getpid(), GatewayBlock._counter)
        self.path = porvane_app.SHM_FOLDER + self.name
        self._fd = os.open(self.path, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o600)
        os.ftruncate(self._fd, size)
        self.map = mmap.mmap(self._fd, size)
        self._word = ctypes.c_uint32.from_buffer(self.map) if size >= 4 else None
        self.address = ctypes.addressof(self._word) if self._word is not None else 0

    def close(self):
        self._word = None  # the export of the mapping first
        self.map.close()
        os.close(self._fd)
        if os.path.exists(self.path):
            os.unlink(self.path)

    def place(self, text):
        """Places a request in the gateway's order of writes."""
        self.begin_request()
        self.finish_request(text)

    def begin_request(self):
        """The first two steps of placing a request."""
        self.map[0] = ServerState.wssWorking
        self.map[1] = ExecutorState.wesWaitForQuery

    def finish_request(self, text):
        """The last two: the text, then wssWaitForResult."""
        data = text.encode("utf-8")
        struct.pack_into("<i", self.map, 4, len(data))
        self.map[8:8 + len(data)] = data
        self.map[0] = ServerState.wssWaitForResult

    def wait_answer(self):
        deadline = time.monotonic() + PATIENCE
        while self.map[1] not in (2, 3, 4):
            if time.monotonic() > deadline:
                return self.map[1], "(no answer)"
            time.sleep(0.0002)
        (length,) = struct.unpack_from("<i", self.map, 4)
        return self.map[1], self.map[8:8 + length].decode("utf-8")

    def ask(self, text):
        self.place(text)
        return self.wait_answer()

    def terminate(self):
        self.map[0] = ServerState.wssNeedTerminate
        self.map[1] = ExecutorState.wesWaitForQuery

    def word(self):
        return self._word.value

    def futex(self, operation, value, timeout=None):
        """The futex call on the state word; (result, errno)."""
        limit = None if timeout is None else ctypes.byref(
            _Timespec(int(timeout), int(timeout % 1.0 * 1e9)))
        result = _syscall(ctypes.c_long(SYS_FUTEX), ctypes.c_void_p(self.address),
                          ctypes.c_long(operation), ctypes.c_long(value), limit, None,
                          ctypes.c_long(0))
        return result, ctypes.get_errno()

    def wake(self):
        self.futex(FUTEX_WAKE, 0x7FFFFFFF)


class TempFile:
    def __init__(self, name, data):
        self.path = os.path.join(tempfile.gettempdir(), name)
        with open(self.path, "wb") as stream:
            stream.write(data)

    def __enter__(self):
        return self.path

    def __exit__(self, *exc_info):
        if os.path.lexists(self.path):
            os.unlink(self.path)


class SplitCommandLineTest(unittest.TestCase):
    CASES = [
        ('', []),
        ('   ', []),
        ('"a=1" "b=2" ', ["a=1", "b=2"]),
        ('"a=x y" ', ["a=x y"]),
        ('"" "x"', ["", "x"]),
        (r'"q=\"x\"" ', ['q="x"']),
        (r'"p=a\b" ', ["p=a\\b"]),
        (r'"p=a\\" ', ["p=a\\"]),
        (r'"p=a\\\"b" ', ['p=a\\"b']),
        (r'a\\b c', ["a\\\\b", "c"]),
        ('"a""b"', ['a"b']),
        ('"tab\tinside"\tnext', ["tab\tinside", "next"]),
        ('"unterminated x', ["unterminated x"]),
        ('plain"quoted part"rest', ["plainquoted partrest"]),
        ('"Привет=мир" ', ["Привет=мир"]),
    ]

    def test_gives_back_what_the_gateway_quoted(self):
        for text, expected in self.CASES:
            with self.subTest(text=text):
                self.assertEqual(expected, porvane_app.split_command_line(text))


class LaunchArgumentsTest(unittest.TestCase):
    def test_reserved_arguments_are_taken_by_position(self):
        launch = porvane_app.parse_launch_arguments(
            ["prog", "memorymappedfile=b_MMF", "db=main", "lang=ru", "session="])
        self.assertEqual((True, "b_MMF", "main", "ru", "", []),
                         (launch.standing, launch.memory_mapped_file, launch.account,
                          launch.lang, launch.session, launch.params))
        single = porvane_app.parse_launch_arguments(
            ["prog", "db=", "lang=en", "session=s", "memorymappedfile=x", "db=y"])
        self.assertFalse(single.standing)
        self.assertEqual(["memorymappedfile=x", "db=y"], single.params)

    def test_other_shapes_are_refused(self):
        for argv in (["prog"], ["prog", "lang=", "db=", "session="], ["prog", "db=", "lang="],
                     ["prog", "memorymappedfile=b", "db=", "lang=", "session=", "x"],
                     ["prog", "memorymappedfile=", "db=", "lang=", "session="]):
            with self.subTest(argv=argv):
                with self.assertRaises(porvane_app.PorvaneError):
                    porvane_app.parse_launch_arguments(argv)


class ParamsFileTest(unittest.TestCase):
    def test_reads_lines_in_the_code_page(self):
        cases = [
            ("1251", b"a=\xcf\xf0\xe8\xe2\xe5\xf2\r\nb=2\r\n", 1251, ["a=Привет", "b=2"]),
            ("lone LF and CR stay", b"a=1\nx\r\rb\r\n", 1251, ["a=1\nx\r\rb"]),
            ("empty line kept", b"a=1\r\n\r\nb=2\r\n", 1251, ["a=1", "", "b=2"]),
            ("no final CR LF", b"a=1\r\nb=2", 1251, ["a=1", "b=2"]),
            ("empty file", b"", 1251, []),
            ("byte undefined in 1251", b"\x98\r\n", 1251, ["\x98"]),
            ("866", b"\x8f\xe0\xa8\xa2\xa5\xe2\r\n", 866, ["Привет"]),
            ("UTF-8 with BOM", b"\xef\xbb\xbf\xd0\x9f=1\r\n", 65001, ["П=1"]),
            ("BOM wins", b"\xef\xbb\xbf\xd0\x9f=1\r\n", 1251, ["П=1"]),
        ]
        for label, data, code_page, expected in cases:
            with self.subTest(label=label), TempFile("Halvern1py.params", data) as path:
                self.assertEqual(expected, porvane_app.read_params_file(path, code_page))

    def test_unknown_code_page_raises(self):
        with TempFile("Halvern2py.params", b"a\r\n") as path:
            with self.assertRaisesRegex(porvane_app.PorvaneError, r"^Invalid codepage \(12345\)$"):
                porvane_app.read_params_file(path, 12345)

    def test_only_the_gateways_own_files_are_read(self):
        tag = str(os.getpid() % 1000)
        folder = tempfile.gettempdir()
        with TempFile("Halvern%s1A2B3C.params" % tag, b"x=1\r\ny=2\r\n") as good, \
                TempFile("Halvern%s1a2b3c.params" % tag, b"x\r\n") as lower, \
                TempFile("Halvern1A2B3C.params", b"x\r\n") as no_digits:
            self.assertEqual(["x=1", "y=2"],
                             porvane_app.expand_params(["CommandLineParamsFile=" + good]))
            link = os.path.join(folder, "Halvern%sFFFFFF.params" % tag)
            os.symlink(good, link)
            try:
                for params in (["CommandLineParamsFile=" + lower],
                               ["CommandLineParamsFile=" + no_digits],
                               ["CommandLineParamsFile=" + link],
                               ["CommandLineParamsFile=/tmp/Halvern9999999.params"],
                               ["CommandLineParamsFile=/etc/passwd"],
                               ["CommandLineParamsFile=" + good, "b=2"]):
                    with self.subTest(params=params):
                        self.assertEqual(params, porvane_app.expand_params(params))
            finally:
                os.unlink(link)


class ServingTestCase(unittest.TestCase):
    """serve() on a thread of this process, the test playing the gateway."""

    def setUp(self):
        self.gateway = GatewayBlock()
        self.block = porvane_app.TransportBlock(self.gateway.name)
        self.launch = porvane_app.LaunchArguments(True, self.gateway.name, "main", "ru", "s")
        self.result = None
        self.thread = None

    def tearDown(self):
        if self.thread is not None:
            self.gateway.terminate()
            self.thread.join(PATIENCE)
        porvane_app._between_state_reads = None  # no serve() runs any more
        self.block.close()
        self.gateway.close()

    def start(self, handler, **options):
        def run():
            self.result = porvane_app.serve(self.block, self.launch, handler, **options)
        self.thread = threading.Thread(target=run)
        self.thread.start()

    @staticmethod
    def echo(request):
        return request.launch.account + ":" + "".join("[%s]" % p for p in request.params)


class ServeTest(ServingTestCase):
    def test_answers_one_request_after_another(self):
        self.start(self.echo)
        for request, answer in (('"a=1" "b=2" ', "main:[a=1][b=2]"),
                                ("", "main:"),
                                (r'"q=\"x y\"" "Имя=Пётр" ', 'main:[q="x y"][Имя=Пётр]')):
            with self.subTest(request=request):
                self.assertEqual((ExecutorState.wesReady, answer), self.gateway.ask(request))

    def test_next_request_placed_between_the_state_reads_is_taken_with_its_own_text(self):
        # After an answer the block stays at wssWaitForResult; the next request's first
        # steps then land between the loop's two reads (the library's test hook). Taking
        # wesWaitForQuery with the stale wssWaitForResult would answer the previous text
        # and never run this request.
        halves = []
        placed = threading.Event()

        def between_state_reads():
            if halves:
                halves.pop(0)()
                if not halves:
                    placed.set()
        porvane_app._between_state_reads = between_state_reads
        self.start(self.echo)
        self.assertEqual((ExecutorState.wesReady, "main:[a=1]"), self.gateway.ask('"a=1" '))
        halves.extend([self.gateway.begin_request,
                       lambda: self.gateway.finish_request('"b=2" ')])
        self.assertTrue(placed.wait(PATIENCE))
        self.assertEqual((ExecutorState.wesReady, "main:[b=2]"), self.gateway.wait_answer())

    def test_answer_states_and_failures(self):
        room = BLOCK_SIZE - 8

        def handler(request):
            what = request.params[0]
            if what == "fatal":
                return Answer("bad", ExecutorState.wesFatalError)
            if what == "working":
                return Answer("odd", ExecutorState.wesWorking)
            if what == "raise":
                raise ValueError("handler failed")
            if what == "huge":
                return Answer("x" * (room + 1))
            return Answer("x" * room)
        self.start(handler)
        for request, state, answer in (
                ("fatal", ExecutorState.wesFatalError, "bad"),
                ("working", ExecutorState.wesReady, "odd"),
                ("raise", ExecutorState.wesFatalError, "handler failed"),
                ("huge", ExecutorState.wesFatalError,
                 "Answer does not fit the transport block (5242873 bytes)"),
                ("full", ExecutorState.wesReady, "x" * room)):
            with self.subTest(request=request):
                got_state, got_answer = self.gateway.ask(request)
                self.assertEqual(state, got_state)
                self.assertTrue(answer == got_answer, got_answer[:100])

    def test_need_terminate_answer_then_ends_on_the_gateways_word(self):
        self.start(lambda request: Answer("bye", ExecutorState.wesNeedTerminate))
        self.assertEqual((ExecutorState.wesNeedTerminate, "bye"), self.gateway.ask(""))
        self.assertTrue(self.thread.is_alive())
        self.gateway.map[0] = ServerState.wssNeedTerminate
        self.thread.join(PATIENCE)
        self.assertEqual(ServeEnd.NEED_TERMINATE, self.result)

    def test_ends_when_the_block_name_is_removed(self):
        self.start(self.echo, health_check_interval=0.005)
        self.assertEqual(ExecutorState.wesReady, self.gateway.ask('"a=1"')[0])
        os.unlink(self.gateway.path)
        self.thread.join(PATIENCE)
        self.assertEqual(ServeEnd.BLOCK_REMOVED, self.result)

    def test_stored_length_outside_the_block_raises(self):
        struct.pack_into("<i", self.gateway.map, 4, -1)
        with self.assertRaisesRegex(porvane_app.PorvaneError, "Invalid text length"):
            self.block.text()
        struct.pack_into("<i", self.gateway.map, 4, BLOCK_SIZE - 7)
        with self.assertRaisesRegex(porvane_app.PorvaneError, "Invalid text length"):
            self.block.text()

    def test_block_that_cannot_be_used_is_refused(self):
        for name in ("gwtest_py_no_such_block_MMF", "a/b", ""):
            with self.subTest(name=name):
                with self.assertRaises(porvane_app.PorvaneError):
                    porvane_app.TransportBlock(name)
        small = GatewayBlock(size=7)
        try:
            with self.assertRaisesRegex(porvane_app.PorvaneError, "too small"):
                porvane_app.TransportBlock(small.name)
        finally:
            small.close()


@unittest.skipUnless(SYS_FUTEX is not None, "no futex numbers for this machine")
class WakeUpTest(ServingTestCase):
    """The optional wake-up on the state word. The test's futex calls are shared ones on
    its own mapping, which lies at another address than the library's: only a shared
    futex on both sides meets, a private one on either side fails these tests."""

    def tearDown(self):
        if self.thread is not None:
            self.gateway.terminate()
            self.gateway.wake()
        super().tearDown()

    def start_timed(self, **options):
        """Serves with echo, noting when the handler starts; waits of 10 s, so that only
        the wake-up can bring a request in quickly."""
        self.handler_started = None

        def handler(request):
            self.handler_started = time.monotonic()
            return "echo " + request.text
        self.start(handler, longest_wait=10.0, health_check_interval=60.0, **options)

    def program_sleeps(self):
        return wait_until(lambda: sleeps_in_shared_futex(self.thread.native_id))

    def test_program_sleeping_on_the_word_is_woken_by_the_gateway(self):
        self.start_timed()
        for text in ('"a=1" ', "", '"b=2" '):
            with self.subTest(text=text):
                self.assertTrue(self.program_sleeps())
                self.gateway.place(text)
                woken = time.monotonic()
                self.gateway.wake()
                self.assertEqual((ExecutorState.wesReady, "echo " + text),
                                 self.gateway.wait_answer())
                self.assertLess(self.handler_started - woken, WOKEN_WITHIN)
        # The gateway's termination wakes it as well.
        self.assertTrue(self.program_sleeps())
        self.gateway.map[0] = ServerState.wssNeedTerminate
        self.gateway.wake()
        self.thread.join(WOKEN_WITHIN)
        self.assertEqual(ServeEnd.NEED_TERMINATE, self.result)

    def test_request_placed_during_a_look_is_not_slept_through(self):
        # The whole request and a wake-up land between the loop's two reads (the library's
        # test hook): the look reads the previous answer's state, and only a wait on the
        # word as it was before the look notices the change.
        placed = []

        def between_state_reads():
            if armed.is_set():
                armed.clear()
                self.gateway.place('"b=2" ')
                self.gateway.wake()
                placed.append(time.monotonic())
        armed = threading.Event()
        porvane_app._between_state_reads = between_state_reads
        self.start_timed()
        self.gateway.place('"a=1" ')
        self.gateway.wake()
        self.assertEqual((ExecutorState.wesReady, 'echo "a=1" '), self.gateway.wait_answer())
        self.assertTrue(self.program_sleeps())
        armed.set()
        self.gateway.wake()  # a look, with the request placed in the middle of it
        self.assertTrue(wait_until(lambda: placed))
        self.assertEqual((ExecutorState.wesReady, 'echo "b=2" '), self.gateway.wait_answer())
        self.assertLess(self.handler_started - placed[0], WOKEN_WITHIN)

    def test_answer_wakes_a_gateway_sleeping_on_the_word(self):
        release = threading.Event()

        def handler(request):
            release.wait(PATIENCE)
            return "done"
        self.start(handler)
        self.gateway.place("")
        self.gateway.wake()
        self.assertTrue(wait_until(
            lambda: self.gateway.map[1] == ExecutorState.wesWorking))
        # The answer is released only once this thread sleeps on the word, so only a
        # wake-up can end the wait early: the call then gives 0, not ETIMEDOUT (after 2 s)
        # nor EAGAIN (the word changed before the wait began).
        gateway_thread = threading.get_native_id()
        asleep = []

        def releaser():
            asleep.append(wait_until(
                lambda: sleeps_in_shared_futex(gateway_thread, self.gateway.address)))
            release.set()
        helper = threading.Thread(target=releaser)
        helper.start()
        start = time.monotonic()
        result, error = self.gateway.futex(FUTEX_WAIT, self.gateway.word(), 2.0)
        elapsed = time.monotonic() - start
        helper.join(PATIENCE)
        self.assertEqual([True], asleep)
        self.assertEqual((0, 0), (result, result and error))
        self.assertLess(elapsed, WOKEN_WITHIN)
        self.assertEqual((ExecutorState.wesReady, "done"), self.gateway.wait_answer())

    def test_only_the_answer_wakes_the_gateway(self):
        # Taking the request (wesWorking) wakes nobody: a gateway asleep on the word would
        # only find the request unanswered and go back to sleep.
        release = threading.Event()

        def handler(request):
            release.wait(PATIENCE)
            return "done"
        self.start(handler)
        # The program finds the request by its own looks (nobody wakes it), while this
        # thread, the gateway, sleeps on the word as it was before the request.
        gateway_thread = threading.get_native_id()
        word = self.gateway.word()
        seen = []

        def program_side():
            asleep = wait_until(
                lambda: sleeps_in_shared_futex(gateway_thread, self.gateway.address))
            self.gateway.place("")
            taken = wait_until(lambda: self.gateway.map[1] == ExecutorState.wesWorking)
            time.sleep(0.05)  # time for a wake-up, if one came, to end the sleep
            seen.append((asleep, taken,
                         sleeps_in_shared_futex(gateway_thread, self.gateway.address)))
            release.set()
        helper = threading.Thread(target=program_side)
        helper.start()
        result, error = self.gateway.futex(FUTEX_WAIT, word, 10.0)
        helper.join(PATIENCE)
        self.assertEqual([(True, True, True)], seen)
        self.assertEqual((0, 0), (result, result and error))
        self.assertEqual((ExecutorState.wesReady, "done"), self.gateway.wait_answer())

    def test_gateway_that_never_wakes_is_served_at_the_programs_own_pace(self):
        # The default waits end by themselves after at most 2 ms; each request here is
        # placed while the program sleeps on the word, and nobody wakes it.
        self.start(self.echo)
        for text, answer in (('"a=1" ', "main:[a=1]"), ("", "main:"), ('"b=2" ', "main:[b=2]")):
            with self.subTest(text=text):
                self.assertTrue(self.program_sleeps())
                self.gateway.place(text)
                self.assertEqual((ExecutorState.wesReady, answer), self.gateway.wait_answer())


@unittest.skipUnless(os.environ.get("ECHO_STANDING_PY"), "ECHO_STANDING_PY not set")
class SampleTest(unittest.TestCase):
    """echo_standing.py as a child process, as the gateway starts it."""

    def setUp(self):
        self.gateway = GatewayBlock()
        self.child = subprocess.Popen(
            [os.environ["ECHO_STANDING_PY"], "memorymappedfile=" + self.gateway.name,
             "db=main", "lang=ru", "session="])

    def tearDown(self):
        if self.child.poll() is None:
            self.child.kill()
        self.child.wait()
        self.gateway.close()

    def test_echoes_and_ends_when_told(self):
        self.assertEqual((ExecutorState.wesReady, "a=1\r\nb=Привет"),
                         self.gateway.ask('"a=1" "b=Привет" '))
        self.assertEqual((ExecutorState.wesNeedTerminate, "terminate=1"),
                         self.gateway.ask('"terminate=1" '))
        self.gateway.map[0] = ServerState.wssNeedTerminate
        self.assertEqual(0, self.child.wait(PATIENCE))


if __name__ == "__main__":
    unittest.main()
