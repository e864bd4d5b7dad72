#include "forest/exact_sign.hpp"

#include <cmath>
#include <vector>

namespace orvex {
namespace {

// A value as a sum of doubles whose magnitudes do not overlap, smallest
// first; zeros are dropped.
using Expansion = std::vector<double>;

// x + y == a + b exactly, x = fl(a + b).
void two_sum(double a, double b, double& x, double& y) {
    x = a + b;
    const double bv = x - a;
    const double av = x - bv;
    y = (a - av) + (b - bv);
}

Expansion difference(double a, double b) {
    double x, y;
    two_sum(a, -b, x, y);
    Expansion e;
    if (y != 0.0) e.push_back(y);
    if (x != 0.0) e.push_back(x);
    return e;
}

// e + b, by growing e one component at a time.
Expansion plus(const Expansion& e, double b) {
    Expansion out;
    double q = b;
    for (const double c : e) {
        double x, y;
        two_sum(q, c, x, y);
        if (y != 0.0) out.push_back(y);
        q = x;
    }
    if (q != 0.0) out.push_back(q);
    return out;
}

Expansion sum(const Expansion& e, const Expansion& f) {
    Expansion out = e;
    for (const double c : f) out = plus(out, c);
    return out;
}

Expansion negated(Expansion e) {
    for (double& c : e) c = -c;
    return e;
}

// e x f: every product of two components is split exactly as p + err, with
// err from a fused multiply-add.
Expansion product(const Expansion& e, const Expansion& f) {
    Expansion out;
    for (const double a : e) {
        for (const double b : f) {
            const double p = a * b;
            out = plus(plus(out, std::fma(a, b, -p)), p);
        }
    }
    return out;
}

int sign(const Expansion& e) {
    // The largest component decides; it outweighs all the others together.
    if (e.empty()) return 0;
    return e.back() > 0.0 ? 1 : -1;
}

// u1 v2 - u2 v1.
Expansion cross(const Expansion& u1, const Expansion& u2, const Expansion& v1,
                const Expansion& v2) {
    return sum(product(u1, v2), negated(product(u2, v1)));
}

}  // namespace

int sign_of_side(double a1, double a2, double b1, double b2, double p1, double p2) {
    return sign(
        cross(difference(b1, a1), difference(b2, a2), difference(p1, a1), difference(p2, a2)));
}

int sign_of_orientation(const Point3& a, const Point3& b, const Point3& c, const Point3& p) {
    Expansion u[3], v[3], w[3];
    for (int k = 0; k < 3; ++k) {
        u[k] = difference(b[k], a[k]);
        v[k] = difference(c[k], a[k]);
        w[k] = difference(p[k], a[k]);
    }
    // Expanded along u: u . (v x w).
    const Expansion det = sum(sum(product(u[0], cross(v[1], v[2], w[1], w[2])),
                                  product(u[1], cross(v[2], v[0], w[2], w[0]))),
                              product(u[2], cross(v[0], v[1], w[0], w[1])));
    return sign(det);
}

}  // namespace orvex
