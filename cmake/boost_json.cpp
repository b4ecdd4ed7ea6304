// Boost.JSON compiled into the program (cross builds, where no Boost library is installed).
#include <boost/json/src.hpp>
