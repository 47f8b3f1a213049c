"""The build settings an executable under test was built with, as the build wrote them beside it:
<folder of the executable>/<its name>-settings/ervo_build_settings.json (cmake/ErvoBuildSettings.cmake), the same
values as its generated settings header. Tests compare with these instead of repeating the values."""

import json
import os


def of_executable(binary):
    """The settings of `binary` (a path, with or without its .exe) as a dict: product_name, version, site_origin,
    updater_pubkey, bundle_type, max_artifact_bytes, max_manifest_bytes, max_manifest_size_text."""
    name = os.path.basename(binary)
    if name.endswith(".exe"):
        name = name[:-len(".exe")]
    path = os.path.join(os.path.dirname(os.path.abspath(binary)), name + "-settings", "ervo_build_settings.json")
    with open(path, encoding="utf-8") as file:
        return json.load(file)
