"""The build settings an executable under test was built with, as the build wrote them beside it:
<folder of the executable>/<its name>-settings/ervo_build_settings.json (cmake/ErvoBuildSettings.cmake), the same
values as its generated settings header. Tests compare with these instead of repeating the values."""

import json
import os
import shutil


def settings_path(binary):
    """Where the build wrote the settings of `binary`."""
    name = os.path.basename(binary)
    if name.endswith(".exe"):
        name = name[:-len(".exe")]
    return os.path.join(os.path.dirname(os.path.abspath(binary)), name + "-settings", "ervo_build_settings.json")


def copy_beside(binary, copy):
    """Gives `copy`, a copy of the executable `binary` made elsewhere, its settings file where of_executable() looks."""
    target = settings_path(copy)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copy2(settings_path(binary), target)


def of_executable(binary):
    """The settings of `binary` (a path, with or without its .exe) as a dict: product_name, version, site_origin,
    updater_pubkey, bundle_type, max_artifact_bytes, max_manifest_bytes, max_manifest_size_text."""
    with open(settings_path(binary), encoding="utf-8") as file:
        return json.load(file)
