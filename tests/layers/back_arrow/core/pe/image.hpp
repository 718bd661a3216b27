#pragma once
// A PE header that reaches up into the taggant: the check must refuse it.
#include "core/iostreams/device.hpp"
#include "core/taggant/locator.hpp"
