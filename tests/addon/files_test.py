#!/usr/bin/python3
"""The add-on repository's files as the Supervisor reads them: one add-on configuration in the whole
repository, at the project's version, with the keys that the add-on relies on, every option named
and described, and its pictures of the sizes that the store shows. Exit status 77: skipped.

    files_test.py SOURCE_DIR PROJECT_VERSION
"""
import pathlib
import struct
import subprocess
import sys

try:
    import yaml
except ImportError:
    print("skipped: no PyYAML for python3 (Debian python3-yaml: tools/install-deps test)")
    sys.exit(77)

source, project_version = pathlib.Path(sys.argv[1]), sys.argv[2]
addon = source / "kelvane-mqtt"
failures = []


def check(ok, what):
    print(("ok:     " if ok else "FAILED: ") + what)
    if not ok:
        failures.append(what)


def read_yaml(path):
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


# Every file of the repository that the Supervisor would take for an add-on's configuration: a
# config.yaml, .yml or .json in any folder but those whose name starts with "." and those named rootfs.
listed = subprocess.run(["git", "-C", str(source), "ls-files", "--cached", "--others", "--exclude-standard"],
                        capture_output=True, text=True)
if listed.returncode != 0:
    print(f"skipped: {source} is not a git checkout, whose files the Supervisor reads")
    sys.exit(77)
configs = sorted({p for p in listed.stdout.splitlines()
                  if pathlib.PurePosixPath(p).name in ("config.yaml", "config.yml", "config.json")
                  and not any(part.startswith(".") or part == "rootfs"
                              for part in pathlib.PurePosixPath(p).parts[:-1])
                  and (source / p).exists()})
check(configs == ["kelvane-mqtt/config.yaml"],
      f"the one add-on configuration is kelvane-mqtt/config.yaml (found: {', '.join(configs) or 'none'})")

repository = read_yaml(source / "repository.yaml")
check(isinstance(repository, dict) and isinstance(repository.get("name"), str),
      "repository.yaml names the repository")

config = read_yaml(addon / "config.yaml")
for key in ("name", "version", "slug", "description", "arch"):
    check(key in config, f"config.yaml has its required {key}")
check(config.get("version") == project_version,
      f"the add-on's version {config.get('version')!r} is the project's, {project_version}")
check(sorted(config.get("arch", [])) == ["aarch64", "amd64"], "the add-on is for aarch64 and amd64")
check("image" not in config, "no image: the Supervisor builds the add-on from its folder")
for key, value in (("uart", True), ("realtime", True), ("services", ["mqtt:need"])):
    check(config.get(key) == value, f"config.yaml has {key}: {value}")

schema, options = config.get("schema", {}), config.get("options", {})
unschemed = sorted(set(options) - set(schema))
check(not unschemed, f"every option has a schema (not: {', '.join(unschemed)})")
for required in ("device", "house_def"):
    check(required in schema, f"the schema has {required}")
translations = read_yaml(addon / "translations" / "en.yaml").get("configuration", {})


def named(fields, translated, where):
    for key, value in fields.items():
        entry = translated.get(key, {})
        check(bool(entry.get("name")) and bool(entry.get("description")),
              f"translations/en.yaml names and describes {where}{key}")
        if isinstance(value, dict):
            named(value, entry.get("fields", {}), f"{where}{key}.")


named(schema, translations, "")
extra = set(translations) - set(schema)
check(not extra, f"translations/en.yaml describes only options of the schema (not: {', '.join(sorted(extra))})")

# The Supervisor takes the profile whose line begins "profile " as the add-on's, one alone, named as
# the slug, which it then gives the whole slug.
profiles = [line.split()[1] for line in (addon / "apparmor.txt").read_text(encoding="utf-8").splitlines()
            if line.startswith("profile ")]
check(profiles == [config.get("slug")], f"apparmor.txt has one profile at its top level, the slug's ({profiles})")

for name in ("Dockerfile", "DOCS.md", "README.md", "CHANGELOG.md", "apparmor.txt", "run.sh"):
    check((addon / name).is_file(), f"the add-on has its {name}")
changelog = addon / "CHANGELOG.md"
check(changelog.is_file() and f"## {project_version}" in changelog.read_text(encoding="utf-8"),
      f"CHANGELOG.md has the add-on's version {project_version}")
check(png_size(addon / "icon.png") == (128, 128), f"icon.png is a 128x128 PNG ({png_size(addon / 'icon.png')})")
logo = png_size(addon / "logo.png")
check(logo is not None and 200 <= logo[0] <= 300 and 80 <= logo[1] <= 120, f"logo.png is a PNG of about 250x100 ({logo})")

print(f"{len(failures)} failed")
sys.exit(1 if failures else 0)
