#!/usr/bin/python3
"""zembrad without the hardware, played by hand: a virtual Maschine Mikro MK2 in
the terminal, with the real `zembrad run` behind it.

Run by scripts/play, which builds what is missing first. The pads, the
buttons with their lights, the controller's screen, the MIDI that the
driver's ports send and the driver's own messages are shown live; keys play
the controller (? shows them). A DAW can connect to the ports that the view
names at any time.
"""

import argparse
import os
import sys

from zembrad_play import app

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    # Started by scripts/play, which is the name the user knows it by.
    parser = argparse.ArgumentParser(
        prog="scripts/play", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--config", metavar="PATH", help="configuration file, passed to `zembrad run --config`")
    parser.add_argument("--server", metavar="NAME", help="use this running JACK server instead of the default one")
    parser.add_argument("--daw", action="store_true", help="echo every note back as feedback, so pads light")
    parser.add_argument("--build-dir", help="CMake build directory with zembrad and the virtual controller")
    parser.add_argument("--no-build", action="store_true", help="use what is built (scripts/play skips the build)")
    parser.add_argument("--no-stream", dest="stream", action="store_false",
                        help="send pad reports only while a pad is down, instead of every 1.33 ms as the hardware does")
    options = parser.parse_args()

    default_build = os.path.join(os.path.dirname(HERE), "build", "demo")
    build_dir = os.path.abspath(options.build_dir or os.environ.get("ZEMBRAD_BUILD_DIR") or default_build)
    binary = os.environ.get("ZEMBRAD_BIN") if not options.build_dir else None
    binary = os.path.abspath(binary or os.path.join(build_dir, "zembrad", "zembrad"))
    config = options.config
    if config is None:
        config = app.user_config_path(os.environ)
    elif not os.path.isabs(config):
        config = os.path.abspath(config)  # the driver runs in a directory of its own
    return app.main(build_dir, binary, config=config, server=options.server, daw=options.daw, stream=options.stream)


if __name__ == "__main__":
    sys.exit(main())
