// Boost.URL compiled into the program (cross builds, where no Boost library is installed).
#include <boost/url/src.hpp>
