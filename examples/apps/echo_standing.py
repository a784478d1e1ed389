#!/usr/bin/env python3
"""echo_standing.py: a standing application program that answers with its parameters.

The answer lists the request's parameters, one per line (lines joined by CR LF). A few
parameters are commands for trying out the gateway:
  launch=1     first lines: the four launch arguments (memorymappedfile=, db=, lang=, session=)
  pid=1        first line: pid=<process id>, to see which process served
  sleep=<ms>   wait that long before answering
  bytes=<n>    answer n letters "x" instead of the list
  fatal=1      answer with wesFatalError (the gateway retires the process)
  terminate=1  answer with wesNeedTerminate (the gateway retires the process)
  exit=1       end at once without answering (as if the program crashed)
Started by the gateway as: echo_standing.py memorymappedfile=<block> db=<a> lang=<l> session=<s>
"""

import os
import sys
import time

# porvane_app.py lies beside this file in the build tree, and in sdk/python in the sources.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [_HERE, os.path.join(_HERE, "..", "..", "sdk", "python")]

import porvane_app  # noqa: E402
from porvane_app import Answer, ExecutorState  # noqa: E402


def _number(param, prefix):
    try:
        return int(param[len(prefix):])
    except ValueError:
        return 0


def echo(request):
    lines = []
    answer = Answer("")
    size = -1
    for param in request.params:
        if param == "launch=1":
            launch = request.launch
            lines += ["memorymappedfile=" + launch.memory_mapped_file, "db=" + launch.account,
                      "lang=" + launch.lang, "session=" + launch.session]
        elif param == "pid=1":
            lines.append("pid=%d" % os.getpid())
        elif param.startswith("sleep="):
            time.sleep(_number(param, "sleep=") / 1000.0)
        elif param.startswith("bytes="):
            size = _number(param, "bytes=")
        elif param == "fatal=1":
            answer.state = ExecutorState.wesFatalError
        elif param == "terminate=1":
            answer.state = ExecutorState.wesNeedTerminate
        elif param == "exit=1":
            os._exit(3)
    lines += request.params
    answer.text = "x" * size if size >= 0 else "\r\n".join(lines)
    return answer


if __name__ == "__main__":
    sys.exit(porvane_app.run_standing(echo))
