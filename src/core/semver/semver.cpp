#include "core/semver/semver.hpp"
