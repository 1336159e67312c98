"""What `cmake --install` lays out (into a DESTDIR, whole or by component), the
Debian package that cpack makes of it, and the manual page, which must list
exactly the commands and options of the program's own usage text."""

import configparser
import gzip
import os
import re
import shutil
import subprocess
import sys

import pytest

BUILD_DIR = os.environ.get("ZEMBRAD_BUILD_DIR")
CMAKE = os.environ.get("ZEMBRAD_CMAKE", "cmake")
CPACK = os.path.join(os.path.dirname(CMAKE), "cpack") if os.path.isabs(CMAKE) else "cpack"

BINARY = "bin/zembrad"
MANUAL = "share/man/man1/zembrad.1.gz"  # compressed, as Debian's policy wants
UNIT = "lib/systemd/user/zembrad.service"
RULES_DIR = "lib/udev/rules.d"
DOC_DIR = "share/doc/zembrad"

COMPONENTS = {
    "runtime": {BINARY},
    "man": {MANUAL},
    "doc": {f"{DOC_DIR}/copyright", f"{DOC_DIR}/changelog.gz"},
    "udev": {f"{RULES_DIR}/70-zembrad.rules"},
    "systemd": {UNIT},
}
EVERYTHING = set().union(*COMPONENTS.values())

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the Linux layout")


def build_dir():
    if not BUILD_DIR:
        pytest.fail("ZEMBRAD_BUILD_DIR must name the build directory")
    return BUILD_DIR


def install(destdir, prefix, component=None):
    """DESTDIR=destdir cmake --install BUILD --prefix prefix [--component component];
    returns the installed files, relative to the prefix."""
    command = [CMAKE, "--install", build_dir(), "--prefix", prefix]
    if component:
        command += ["--component", component]
    env = dict(os.environ, DESTDIR=str(destdir))
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    root = os.path.join(str(destdir), prefix.lstrip("/"))
    files = set()
    for folder, _, names in os.walk(str(destdir)):
        for name in names:
            path = os.path.join(folder, name)
            assert path.startswith(root + os.sep), f"{path} is outside the prefix {prefix}"
            files.add(os.path.relpath(path, root))
    return files


def unit_service_section(text):
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str  # systemd keys are case-sensitive
    parser.read_string(text)
    return parser


def udev_rules(text):
    """Each rule line as a list of (key, operator, value)."""
    rules = []
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        rules.append(re.findall(r'([A-Za-z_]+(?:\{[^}]*\})?)\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"', line))
    return rules


# The layout ------------------------------------------------------------------------------------------


def test_destdir_install_lays_out_the_binary_rule_unit_and_manual(tmp_path):
    files = install(tmp_path, "/usr")
    assert files == EVERYTHING
    root = tmp_path / "usr"

    usage = subprocess.run([str(root / BINARY), "--help"], capture_output=True, timeout=10)
    assert usage.returncode == 0 and usage.stdout.startswith(b"zembrad: driver de la Maschine Mikro MK2")

    # The rule's number puts it before 73-seat-late.rules, which acts on "uaccess".
    (rule_file,) = [name for name in files if name.startswith(RULES_DIR)]
    number = re.match(r"(\d+)-.*\.rules$", os.path.basename(rule_file))
    assert number and int(number.group(1)) < 73, rule_file
    wanted = {
        ("SUBSYSTEM", "==", "hidraw"),
        ("ATTRS{idVendor}", "==", "17cc"),
        ("ATTRS{idProduct}", "==", "1200"),
        ("TAG", "+=", "uaccess"),
    }
    rules = udev_rules((root / rule_file).read_text())
    assert any(wanted <= set(rule) for rule in rules), rules

    unit = unit_service_section((root / UNIT).read_text())
    service = unit["Service"]
    assert service["ExecStart"] == "/usr/bin/zembrad run"
    assert service["Restart"] == "on-failure"  # a stop by signal or `zembrad off` ends with 0 and stays stopped
    # Failures with the server there (a configuration error) stop the unit after a few
    # tries: five within two minutes, while waiting for a missing server takes over a
    # minute per try, so that never counts up to the limit.
    assert (unit["Unit"]["StartLimitBurst"], unit["Unit"]["StartLimitIntervalSec"]) == ("5", "120")
    wait = service["ExecStartPre"]
    assert wait.startswith("-") and "jack_wait --wait --timeout 60" in wait, wait
    assert int(service["TimeoutStartSec"]) > 60 + int(service["RestartSec"])
    assert "JACK_DEFAULT_SERVER" in (root / UNIT).read_text() and "pw-jack" in (root / UNIT).read_text()

    # The package's documents: the changelog as Debian's tools read it.
    assert (root / DOC_DIR / "copyright").read_text().startswith("Format: https://www.debian.org/doc/")
    changelog = gzip.decompress((root / DOC_DIR / "changelog.gz").read_bytes()).decode()
    assert re.match(r"zembrad \([0-9.]+\) unstable; urgency=medium\n", changelog), changelog
    assert "ZEMBRAD_EVENTS" not in (root / UNIT).read_text()  # would make run stop on its closed standard input
    assert unit["Install"]["WantedBy"] == "default.target"


@pytest.mark.parametrize("component", sorted(COMPONENTS))
def test_each_component_installs_its_own_files_only(tmp_path, component):
    assert install(tmp_path, "/usr", component) == COMPONENTS[component]


def test_unit_names_the_binary_under_the_prefix_given_at_install_time(tmp_path):
    # Configured for another prefix (/usr/local by default), installed into /opt/zembrad.
    files = install(tmp_path, "/opt/zembrad", "systemd")
    text = (tmp_path / "opt/zembrad" / UNIT).read_text()
    assert files == {UNIT}
    assert unit_service_section(text)["Service"]["ExecStart"] == "/opt/zembrad/bin/zembrad run"


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze checks the unit")
def test_systemd_accepts_the_unit(tmp_path):
    # Installed for real into tmp_path, so the unit names a binary that is there.
    for component in ("runtime", "systemd"):
        subprocess.run(
            [CMAKE, "--install", build_dir(), "--prefix", str(tmp_path), "--component", component],
            env={k: v for k, v in os.environ.items() if k != "DESTDIR"},
            capture_output=True,
            check=True,
            timeout=120,
        )
    unit = tmp_path / UNIT
    result = subprocess.run(
        ["systemd-analyze", "verify", "--man=no", str(unit)], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0 and "zembrad.service" not in result.stderr, result.stderr


# The package -------------------------------------------------------------------------------------------


@pytest.mark.skipif(shutil.which("dpkg-deb") is None or shutil.which("dpkg-shlibdeps") is None,
                    reason="builds Debian packages only where dpkg is")  # fmt: skip
def test_debian_package_holds_the_layout_and_depends_on_the_libraries_it_loads(tmp_path):
    config = os.path.join(build_dir(), "CPackConfig.cmake")
    result = subprocess.run(
        [CPACK, "-G", "DEB", "--config", config, "-B", str(tmp_path)], capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stdout + result.stderr
    (package,) = [p for p in tmp_path.iterdir() if p.suffix == ".deb"]
    assert re.fullmatch(r"zembrad_[0-9.]+_[a-z0-9]+\.deb", package.name)

    listing = subprocess.run(["dpkg-deb", "-c", str(package)], capture_output=True, text=True, check=True).stdout
    files = {line.split()[-1].removeprefix("./") for line in listing.splitlines() if not line.startswith("d")}
    assert files == {f"usr/{name}" for name in EVERYTHING}

    # udev reloads its rules when the package comes and goes, so the rule applies
    # without a reboot.
    control = tmp_path / "control"
    subprocess.run(["dpkg-deb", "-e", str(package), str(control)], check=True)
    for script in ("postinst", "postrm"):
        text = (control / script).read_text()
        assert text.startswith("#!/bin/sh\n") and "\nset -e\n" in text, script
        assert "udevadm control --reload-rules" in text, script
        assert os.stat(control / script).st_mode & 0o777 == 0o755, script
    assert "udevadm trigger --subsystem-match=hidraw" in (control / "postinst").read_text()

    # Debian's policy checker finds no error (scripts/test's package stage runs it too).
    if shutil.which("lintian"):
        lintian = subprocess.run(
            ["lintian", "--fail-on", "error", "--tag-display-limit", "0", str(package)],
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert lintian.returncode == 0, lintian.stdout + lintian.stderr

    def field(name):
        return subprocess.run(
            ["dpkg-deb", "-f", str(package), name], capture_output=True, text=True, check=True
        ).stdout.strip()

    depends = [alternatives.strip() for alternatives in field("Depends").split(",")]
    names = [[re.sub(r"\s*\(.*\)", "", a).strip() for a in item.split("|")] for item in depends]
    assert ["libhidapi-hidraw0"] in names
    assert any(re.fullmatch(r"libfmt\d+", item[0]) for item in names), depends
    # jackd2's libjack, or any package that provides libjack.so.0 on the loader's path.
    assert ["libjack-jackd2-0", "libjack-0.125"] in names, depends
    assert "pipewire-jack" in field("Recommends")


# The manual page ---------------------------------------------------------------------------------------


def render_manual(path):
    """The page as man shows it, as plain text."""
    result = subprocess.run(
        ["groff", "-k", "-man", "-Tutf8", "-ww", "-P-cbou"],
        input=gzip.decompress(path.read_bytes()),
        capture_output=True,
        timeout=30,
    )
    assert result.returncode == 0 and not result.stderr, result.stderr.decode()
    text = result.stdout.decode()
    # groff may print hyphens and minus signs as their typographic forms.
    return text.translate({0x2010: "-", 0x2011: "-", 0x2212: "-"})


def sections(text):
    """{section heading: [lines]} of a rendered page."""
    found, current = {}, None
    for line in text.splitlines():
        if line and not line[0].isspace() and line.upper() == line and current != line:
            current = line.strip()
            found[current] = []
        elif current:
            found[current].append(line)
    return found


def usage_forms():
    """The command forms of the usage text: "zembrad on [--config RUTA]", …"""
    binary = os.environ.get("ZEMBRAD_BIN")
    if not binary:
        pytest.fail("ZEMBRAD_BIN must name the zembrad binary")
    usage = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=10, check=True).stdout
    lines = [line.strip() for line in usage.splitlines() if line.startswith("  zembrad")]
    return [re.split(r"\s{2,}", line)[0] for line in lines]


@pytest.fixture(scope="module")
def manual(tmp_path_factory):
    if shutil.which("groff") is None:
        pytest.fail("groff (Debian: groff-base) renders the manual page")
    destdir = tmp_path_factory.mktemp("man")
    install(destdir, "/usr", "man")
    return sections(render_manual(destdir / "usr" / MANUAL))


def test_manual_synopsis_lists_the_forms_of_the_usage_text_and_the_help_forms(manual):
    synopsis = [" ".join(line.split()) for line in manual["SINOPSIS"] if line.strip()]
    forms = usage_forms()
    assert len(forms) == 6  # on, off, status, run, preview-ui, --print-default-config
    assert synopsis == forms + ["zembrad help | -h | --help"]


def test_manual_describes_every_command_and_option(manual):
    def tags(section):
        # A tagged paragraph's tag stands alone on its line (or before a gap) at the
        # section's indentation, its text indented further below.
        return [" ".join(line.split()) for line in manual[section] if re.match(r"^ {7}\S", line)]

    commands = tags("ÓRDENES")
    for form in usage_forms():
        described = form.removeprefix("zembrad ")
        assert any(tag == described or tag.startswith(described + " ") for tag in commands), (described, commands)
    assert "help, -h, --help" in commands
    assert "--config RUTA" in tags("OPCIONES")
    environment = " ".join(tags("ENTORNO"))
    assert all(name in environment for name in ("HOME", "ZEMBRAD_EVENTS", "ZEMBRAD_DEBUG"))
    # The desktop's own: the XDG folders and the JACK server, PipeWire among the ways to one.
    for name in ("XDG_CONFIG_HOME", "XDG_STATE_HOME", "JACK_DEFAULT_SERVER"):
        assert name in environment, name
    jack = " ".join(" ".join(manual["ENTORNO"]).split())
    assert "pw-jack" in jack and "pipewire-jack" in jack
