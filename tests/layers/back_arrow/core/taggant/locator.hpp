#pragma once
#include "core/pe/image.hpp"
