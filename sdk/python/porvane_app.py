"""porvane_app: the application program's side of the gateway, for programs in Python.

A standing program is started once with four arguments

    memorymappedfile=<block name> db=<account> lang=<language> session=<session>

and then serves one request after another through the shared-memory block of that name
(/dev/shm/<name>): it waits until the gateway has placed a request, hands the request's
argument string to a handler, writes the handler's answer back and announces it, and
ends when the gateway tells it to. serve() does all of that; the handler only computes
the answer. A single-shot program gets db=, lang=, session= and its parameters as
arguments and prints its answer; parse_launch_arguments() and expand_params() serve it
as well.

Standard library only. The layout of the block (all values little-endian):

    offset 0  1 byte   server state, written by the gateway only
    offset 1  1 byte   executor state, written by the gateway (reset) and the program
    offset 2  2 bytes  reserved
    offset 4  4 bytes  text length: signed 32-bit count of UTF-8 bytes
    offset 8  ...      text: UTF-8 without byte-order mark or terminator

The answer's bytes and length are written before the executor state that announces
them. Each of these is a plain store into the shared mapping made by one call into the
interpreter; on x86-64, where stores are not reordered with other stores nor loads with
other loads, that order is what the gateway sees.

The 32-bit word at offset 0 (both state bytes) is also a shared futex: after each state
it stores, the library wakes whoever waits on the word (a gateway waiting for the
answer), and between two looks it sleeps on the word until the gateway's wake-up or a
short timeout (through ctypes and libc's syscall(); on Linux x86-64 and AArch64, else it
sleeps plainly). Both are optional: a gateway that only polls is served as well.
"""

import codecs
import ctypes
import enum
import errno
import mmap
import os
import platform
import stat
import struct
import sys
import time
from dataclasses import dataclass, field
from typing import Callable, List, Optional

SERVER_STATE_OFFSET = 0
EXECUTOR_STATE_OFFSET = 1
TEXT_LENGTH_OFFSET = 4
TEXT_OFFSET = 8
HEADER_SIZE = 8
DEFAULT_ANSI_CODE_PAGE = 1251
# The gateway puts its ANSI code page setting into this environment variable.
ANSI_CODE_PAGE_VARIABLE = "PORVANE_ANSI_CODE_PAGE"
SHM_FOLDER = "/dev/shm/"
PARAMS_FILE_PREFIX = "CommandLineParamsFile="


# ---- the wake-up: the state word as a shared futex ----

_FUTEX_WAIT = 0  # without FUTEX_PRIVATE_FLAG: the gateway maps the block in another process
_FUTEX_WAKE = 1
_INT_MAX = 0x7FFFFFFF
_SYS_FUTEX = {"x86_64": 202, "aarch64": 98}.get(platform.machine())


class _Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


def _load_syscall():
    """libc's syscall(), or None where the futex numbers above do not apply."""
    if _SYS_FUTEX is None or not sys.platform.startswith("linux"):
        return None
    try:
        function = ctypes.CDLL(None, use_errno=True).syscall
    except (OSError, AttributeError):
        return None
    function.restype = ctypes.c_long
    return function


_syscall = _load_syscall()


class ServerState(enum.IntEnum):
    wssWorking = 0        # the gateway is placing a request: do not read yet
    wssWaitForResult = 1  # the request text is complete
    wssTakeIt = 2         # not used by the gateway
    wssNeedTerminate = 3  # end the program


class ExecutorState(enum.IntEnum):
    wesWaitForQuery = 0   # set by the gateway with each new request
    wesWorking = 1        # the program has taken the request (optional)
    wesReady = 2          # answer written, request done
    wesFatalError = 3     # answer written, the program can serve no more
    wesNeedTerminate = 4  # answer written, the program wants to be ended


FINAL_STATES = (ExecutorState.wesReady, ExecutorState.wesFatalError,
                ExecutorState.wesNeedTerminate)


class PorvaneError(Exception):
    """Bad arguments, a block that cannot be opened, a text that does not fit."""


# ---- arguments ----

@dataclass
class LaunchArguments:
    standing: bool = False
    memory_mapped_file: str = ""  # the block name (standing only)
    account: str = ""             # db=
    lang: str = ""                # lang=
    session: str = ""             # session=
    params: List[str] = field(default_factory=list)  # single-shot: the other parameters


def parse_launch_arguments(argv: List[str]) -> LaunchArguments:
    """Reads sys.argv as the gateway passes it (argv[0] is the program).

    Standing: memorymappedfile= db= lang= session= (exactly these four). Single-shot:
    db= lang= session= followed by the parameters. The reserved arguments are recognised
    by position, so a request parameter that reads "memorymappedfile=..." stays a
    parameter. Raises PorvaneError for any other shape.
    """
    args = list(argv[1:])
    result = LaunchArguments()
    position = 0
    if args and args[0].startswith("memorymappedfile="):
        result.standing = True
        result.memory_mapped_file = args[0][len("memorymappedfile="):]
        position = 1
    for prefix, attribute in (("db=", "account"), ("lang=", "lang"), ("session=", "session")):
        if position >= len(args) or not args[position].startswith(prefix):
            raise PorvaneError("Expected the argument %s at position %d" % (prefix, position + 1))
        setattr(result, attribute, args[position][len(prefix):])
        position += 1
    if result.standing and position != len(args):
        raise PorvaneError("A standing program expects exactly four arguments")
    if result.standing and not result.memory_mapped_file:
        raise PorvaneError("The argument memorymappedfile= names no block")
    result.params = args[position:]
    return result


def split_command_line(text: str) -> List[str]:
    """Splits an argument string by the usual Windows rules, as the gateway quotes it.

    Blanks and tabs outside quotes separate; '"' opens and closes a quoted part; inside
    one, '""' is a literal quote; 2n backslashes before '"' give n backslashes, 2n+1 give
    n backslashes and a literal '"'; other backslashes are kept. '""' is one empty
    argument.
    """
    result = []
    current = []
    in_argument = False
    quoted = False
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == "\\":
            count = 0
            while i < n and text[i] == "\\":
                count += 1
                i += 1
            before_quote = i < n and text[i] == '"'
            current.append("\\" * (count // 2 if before_quote else count))
            in_argument = True
            if before_quote and count % 2 == 1:
                current.append('"')
                i += 1
            continue
        if c == '"':
            in_argument = True
            if quoted and i + 1 < n and text[i + 1] == '"':
                current.append('"')
                i += 2
                continue
            quoted = not quoted
            i += 1
            continue
        if c in " \t" and not quoted:
            if in_argument:
                result.append("".join(current))
                current = []
            in_argument = False
            i += 1
            continue
        current.append(c)
        in_argument = True
        i += 1
    if in_argument:
        result.append("".join(current))
    return result


# ---- code pages and the parameters file ----

def _latin1_fallback(error):
    """Reads a byte the code page leaves undefined as the character of its own number."""
    bad = error.object[error.start:error.end]
    return "".join(chr(b) for b in bad), error.end


codecs.register_error("porvane_latin1", _latin1_fallback)


def codec_name(code_page: int) -> str:
    """The Python codec standing for a Windows code page number."""
    special = {65001: "utf-8", 20866: "koi8_r", 21866: "koi8_u", 28603: "iso8859_13",
               28605: "iso8859_15"}
    if code_page in special:
        return special[code_page]
    if 28591 <= code_page <= 28599:
        return "iso8859_%d" % (code_page - 28590)
    name = "cp%d" % code_page
    try:
        codecs.lookup(name)
    except LookupError:
        raise PorvaneError("Invalid codepage (%d)" % code_page) from None
    return name


def code_page_to_text(data: bytes, code_page: int = DEFAULT_ANSI_CODE_PAGE) -> str:
    if code_page == 65001:
        return data.decode("utf-8", errors="replace")
    return data.decode(codec_name(code_page), errors="porvane_latin1")


def text_to_code_page(text: str, code_page: int = DEFAULT_ANSI_CODE_PAGE) -> bytes:
    """For a single-shot program's output: characters the code page lacks become '?'."""
    return text.encode(codec_name(code_page), errors="replace")


def read_params_file(file_name: str, code_page: int = DEFAULT_ANSI_CODE_PAGE) -> List[str]:
    """Reads a parameters file: lines ended by CR LF (a lone CR or LF stays in its line),
    in the code page, or UTF-8 when the file starts with the UTF-8 byte-order mark or the
    code page is 65001."""
    try:
        with open(file_name, "rb") as stream:
            data = stream.read()
    except OSError as error:
        raise PorvaneError("Cannot read parameters file \"%s\": %s"
                           % (file_name, error.strerror)) from None
    if data.startswith(codecs.BOM_UTF8):
        text = data[3:].decode("utf-8", errors="replace")
    else:
        text = code_page_to_text(data, code_page)
    params = text.split("\r\n")
    if params and params[-1] == "":
        params.pop()  # the last line ends with CR LF too
    return params


def _is_gateway_params_file_name(name: str) -> bool:
    start, end = "Halvern", ".params"
    if not (name.startswith(start) and name.endswith(end)):
        return False
    middle = name[len(start):len(name) - len(end)]
    if not 7 <= len(middle) <= 9:
        return False
    digits, tag = middle[:-6], middle[-6:]
    return (all(c in "0123456789" for c in digits)
            and all(c in "0123456789ABCDEF" for c in tag))


def params_file_reference(param: str) -> Optional[str]:
    """The file named by "CommandLineParamsFile=<file>" when the gateway made it: a name
    "Halvern" + 1 to 3 digits + 6 upper-case hex digits + ".params", a regular file of
    this user. None for anything else, so a client cannot make the program read a file
    of its choosing."""
    if not param.startswith(PARAMS_FILE_PREFIX):
        return None
    file_name = param[len(PARAMS_FILE_PREFIX):]
    if not _is_gateway_params_file_name(os.path.basename(file_name)):
        return None
    try:
        status = os.lstat(file_name)
    except OSError:
        return None
    if not stat.S_ISREG(status.st_mode) or status.st_uid != os.geteuid():
        return None
    return file_name


def expand_params(params: List[str], code_page: int = DEFAULT_ANSI_CODE_PAGE) -> List[str]:
    """params itself, or the parameters file's lines when params is the one reference."""
    if len(params) == 1:
        file_name = params_file_reference(params[0])
        if file_name is not None:
            return read_params_file(file_name, code_page)
    return list(params)


# ---- the block ----

class TransportBlock:
    """The program's mapping of the block: the existing object /dev/shm/<name>, which
    must belong to this user and hold at least the header, mapped at its own size."""

    def __init__(self, name: str):
        if not name or "/" in name:
            raise PorvaneError("Invalid transport block name \"%s\"" % name)
        self.name = name
        try:
            self._fd = os.open(SHM_FOLDER + name, os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError as error:
            raise PorvaneError("Cannot open the transport block \"%s\": %s"
                               % (name, error.strerror)) from None
        try:
            status = os.fstat(self._fd)
            if status.st_uid != os.geteuid():
                raise PorvaneError("Cannot use the transport block \"%s\": it belongs to "
                                   "another user" % name)
            if status.st_size < HEADER_SIZE:
                raise PorvaneError("Cannot use the transport block \"%s\": it is too small"
                                   % name)
            self._identity = (status.st_dev, status.st_ino)
            self.size = status.st_size
            self._map = mmap.mmap(self._fd, self.size)
            # The state word through ctypes, for its address (the mapping starts on a page,
            # so it is aligned). It holds an export of the mapping: close() drops it first.
            self._word = ctypes.c_uint32.from_buffer(self._map)
            self._word_address = ctypes.addressof(self._word)
        except BaseException:
            os.close(self._fd)
            raise

    def close(self) -> None:
        if self._fd >= 0:
            self._word = None  # the export first, or the mapping refuses to close
            self._map.close()
            os.close(self._fd)
            self._fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def server_state(self) -> int:
        return self._map[SERVER_STATE_OFFSET]

    def executor_state(self) -> int:
        return self._map[EXECUTOR_STATE_OFFSET]

    def set_executor_state(self, state: int, wake: bool = True) -> None:
        """Stores the state, then wakes whoever waits on the state word. wake=False only
        stores: for wesWorking, which no gateway waits for; the final state's wake-up
        that always follows covers it."""
        self._map[EXECUTOR_STATE_OFFSET] = int(state)
        if wake and _syscall is not None:
            _syscall(ctypes.c_long(_SYS_FUTEX), ctypes.c_void_p(self._word_address),
                     ctypes.c_long(_FUTEX_WAKE), ctypes.c_long(_INT_MAX), None, None,
                     ctypes.c_long(0))

    def state_word(self) -> int:
        """The 32-bit word at offset 0, both states in one load: the value to wait on."""
        return self._word.value

    def wait_for_change(self, word: int, timeout: float) -> bool:
        """Sleeps until the gateway stores a state and wakes the word's waiters, or timeout
        seconds have passed; returns at once when the word no longer reads word. True when
        woken or the word had changed, False when the time ran out or a signal came. Read
        the states afterwards in any case. Without the futex: a plain sleep."""
        if _syscall is None:
            time.sleep(timeout)
            return self.state_word() != word
        seconds = max(timeout, 0.0)
        limit = _Timespec(int(seconds), int(seconds % 1.0 * 1e9))
        result = _syscall(ctypes.c_long(_SYS_FUTEX), ctypes.c_void_p(self._word_address),
                          ctypes.c_long(_FUTEX_WAIT), ctypes.c_long(word), ctypes.byref(limit),
                          None, ctypes.c_long(0))
        return result == 0 or ctypes.get_errno() == errno.EAGAIN

    def text_bytes(self) -> bytes:
        """The stored text's bytes; PorvaneError when the length is outside the block."""
        (length,) = struct.unpack_from("<i", self._map, TEXT_LENGTH_OFFSET)
        if length < 0 or length > self.size - HEADER_SIZE:
            raise PorvaneError("Invalid text length in the transport block")
        return self._map[TEXT_OFFSET:TEXT_OFFSET + length]

    def text(self) -> str:
        return self.text_bytes().decode("utf-8", errors="replace")

    def set_text(self, text: str) -> None:
        """Stores length, then UTF-8 bytes; PorvaneError, writing nothing, when it does
        not fit. The caller announces it afterwards with set_executor_state."""
        data = text.encode("utf-8", errors="replace")
        if len(data) > min(self.size - HEADER_SIZE, 0x7FFFFFFF):
            raise PorvaneError("Answer does not fit the transport block (%d bytes)" % len(data))
        struct.pack_into("<i", self._map, TEXT_LENGTH_OFFSET, len(data))
        self._map[TEXT_OFFSET:TEXT_OFFSET + len(data)] = data

    def name_present(self) -> bool:
        """False once the gateway has removed the block's name (or replaced it)."""
        try:
            status = os.stat(SHM_FOLDER + self.name)
        except FileNotFoundError:
            return False
        except OSError:
            return True
        return (status.st_dev, status.st_ino) == self._identity


# ---- serving ----

@dataclass
class Request:
    launch: LaunchArguments
    text: str            # the argument string as the gateway placed it
    params: List[str]    # split, and read from the parameters file if any


@dataclass
class Answer:
    text: str
    # wesReady, or wesFatalError / wesNeedTerminate to be retired after this answer;
    # any other value is sent as wesReady.
    state: int = ExecutorState.wesReady


class ServeEnd(enum.Enum):
    NEED_TERMINATE = 0  # the gateway set wssNeedTerminate
    BLOCK_REMOVED = 1   # the block's name is gone
    PARENT_ENDED = 2    # the parent process ended


def _serve_request(block: TransportBlock, launch: LaunchArguments,
                   handler: Callable[[Request], Answer], code_page: int) -> None:
    # No wake-up: the gateway waits for the final state, and waking it now would only
    # send it back to sleep.
    block.set_executor_state(ExecutorState.wesWorking, wake=False)
    try:
        text = block.text()
        params = expand_params(split_command_line(text), code_page)
        answer = handler(Request(launch, text, params))
        if isinstance(answer, str):
            answer = Answer(answer)
    except Exception as error:  # the handler's failure is the answer
        answer = Answer(str(error) or type(error).__name__, ExecutorState.wesFatalError)
    state = answer.state if answer.state in FINAL_STATES else ExecutorState.wesReady
    try:
        block.set_text(answer.text)
    except PorvaneError as error:
        block.set_text(str(error)[:block.size - HEADER_SIZE])
        state = ExecutorState.wesFatalError
    block.set_executor_state(state)  # last: it announces a complete answer


# TEST HOOK, not for programs: when set, serve() calls it on every look at the block
# between its read of the executor state and its read of the server state, so that a test
# can play the gateway's steps exactly there.
_between_state_reads: Optional[Callable[[], None]] = None


def _poll_pause(idle: float) -> float:
    """The longest wait between two looks: short while requests come, longer when idle,
    never so long that a request of a gateway that does not wake its programs waits
    noticeably."""
    if idle < 1.0:
        return 0.0005
    if idle < 10.0:
        return 0.001
    return 0.002


def _wait_limit(longest_wait: float, idle: float, until_check: float) -> float:
    """The back-off or the program's own limit, and no longer than until the next look at
    the block's name and the parent."""
    limit = longest_wait if longest_wait > 0 else _poll_pause(idle)
    return min(max(until_check, 0.000001), limit)


# How long to re-read the state word before sleeping on it, after a change: the gateway
# places a request in several stores, and the next one usually follows within
# microseconds.
_SPIN = 0.00006


def _spin_while_unchanged(block: TransportBlock, word: int) -> bool:
    """True as soon as the state word no longer reads word, False after _SPIN."""
    deadline = time.perf_counter() + _SPIN
    while True:
        if block.state_word() != word:
            return True
        if time.perf_counter() >= deadline:
            return False


def serve(block: TransportBlock, launch: LaunchArguments,
          handler: Callable[[Request], Answer],
          code_page: int = DEFAULT_ANSI_CODE_PAGE,
          health_check_interval: float = 1.0,
          end_when_parent_ends: bool = True,
          longest_wait: float = 0.0) -> ServeEnd:
    """Serves requests until the gateway sets wssNeedTerminate, the block's name is gone
    or the parent process has ended (checked every health_check_interval seconds while
    idle). Each look reads the executor state first, then the server state (the other
    order can take a request whose text is not written yet). For each request
    (wesWaitForQuery with wssWaitForResult): sets wesWorking, reads and splits the text,
    calls handler (which returns an Answer or a str), writes the answer and then its
    state. A handler that raises, and an answer that does not fit, are answered with the
    error's message and wesFatalError.

    Between two looks it spins briefly after a change, then sleeps on the state word until
    the gateway's wake-up or longest_wait seconds. With 0 (the default) the waits last
    0.5 ms, 1 ms after an idle second and 2 ms after ten, so that a gateway that only polls
    is served at once as well; set it longer (up to health_check_interval) only with a
    gateway that wakes its programs: an idle program then costs nothing."""
    parent = os.getppid()
    last_activity = last_check = time.monotonic()
    changed = True  # started, served or woken: the next store is likely to follow soon
    while True:
        # The word before the states: a wait on it returns at once when a store came after
        # this read, so no wake-up is missed between the look and the wait.
        word = block.state_word()
        # Executor state first: the gateway resets it to wesWaitForQuery only after it has
        # set wssWorking, so a wssWaitForResult read after it belongs to the same request
        # and announces a complete text. Read the other way round, a wssWaitForResult left
        # from the previous answer would pair with the next request's reset before its
        # text is written.
        executor = block.executor_state()
        if _between_state_reads is not None:
            _between_state_reads()
        server = block.server_state()
        if server == ServerState.wssNeedTerminate:
            return ServeEnd.NEED_TERMINATE
        if (server == ServerState.wssWaitForResult
                and executor == ExecutorState.wesWaitForQuery):
            _serve_request(block, launch, handler, code_page)
            last_activity = last_check = time.monotonic()
            changed = True
            continue
        now = time.monotonic()
        if now - last_check >= health_check_interval:
            last_check = now
            if not block.name_present():
                return ServeEnd.BLOCK_REMOVED
            if end_when_parent_ends and os.getppid() != parent:
                return ServeEnd.PARENT_ENDED
        if changed:
            changed = False
            if _spin_while_unchanged(block, word):
                changed = True
                continue
        changed = block.wait_for_change(
            word, _wait_limit(longest_wait, now - last_activity,
                              last_check + health_check_interval - now))


def ansi_code_page_from_environment() -> int:
    """The gateway's ANSI code page setting from the environment, or 1251."""
    value = os.environ.get(ANSI_CODE_PAGE_VARIABLE, "")
    try:
        number = int(value)
    except ValueError:
        return DEFAULT_ANSI_CODE_PAGE
    return number if 0 < number <= 65535 else DEFAULT_ANSI_CODE_PAGE


def run_standing(handler: Callable[[Request], Answer], argv: Optional[List[str]] = None,
                 code_page: Optional[int] = None) -> int:
    """The whole program: parses argv (sys.argv by default). Standing (memorymappedfile=):
    opens the block and serves. Single-shot (the gateway's work mode "a separate run for
    every request"): calls the handler once with the command line's parameters and writes
    the answer to standard output in the ANSI code page. Returns the exit code: 0 after an
    ordinary end, 2 (with a message on standard error) when the arguments or the block are
    wrong."""
    argv = sys.argv if argv is None else argv
    if code_page is None:
        code_page = ansi_code_page_from_environment()
    try:
        launch = parse_launch_arguments(argv)
        if not launch.standing:
            request = Request(launch, "", expand_params(launch.params, code_page))
            answer = handler(request)
            text = answer if isinstance(answer, str) else answer.text
            sys.stdout.buffer.write(text_to_code_page(text, code_page))
            sys.stdout.buffer.flush()
            return 0
        with TransportBlock(launch.memory_mapped_file) as block:
            serve(block, launch, handler, code_page)
        return 0
    except PorvaneError as error:
        print("%s: %s" % (argv[0] if argv else "program", error), file=sys.stderr)
        return 2
