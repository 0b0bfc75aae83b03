// sparse-multigrid.cpp: an aggregation multigrid preconditioner for the
// penalised system A = lambda L + diag(d).
//
// At large lambda the conjugate gradient with a diagonal preconditioner slows
// down on the smooth vectors of L (on a connected part, the constant vector
// and its slow variations), which the diagonal cannot see. The hierarchy
// below groups strongly linked nodes into aggregates of about four (two
// rounds of pairing each node with its most strongly linked free
// neighbour), level by level, and solves for one value per aggregate on the
// coarse levels: with piecewise constant prolongation P, the coarse matrix
// P' A P = lambda P' L P + diag(P' d) is a penalty of the same kind on the
// aggregates plus their summed weights. The aggregates and the coarse
// penalties P' L P depend on L only, so they are built once per penalty;
// each new (lambda, d) only refreshes the values, one pass over the entries
// of every coarse level. The cycle (a forward Gauss-Seidel sweep, the coarse
// correction, a backward sweep; two coarse cycles per level, a W-cycle; the
// coarsest level solved by a sparse LDL' factorisation) is a symmetric
// positive definite preconditioner for any positive definite A.

#include "sparse.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace sparse_engine {

void symmetric_times(const SpMat& A, const Vec& x, Vec& y) {
  // A is stored in full, so column j holds row j: y_j = A(:, j)' x.
  const int n = static_cast<int>(A.cols());
  y.resize(n);
  const int* outer = A.outerIndexPtr();
  const int* inner = A.innerIndexPtr();
  const double* val = A.valuePtr();
  for (int j = 0; j < n; ++j) {
    double s = 0;
    for (int k = outer[j]; k < outer[j + 1]; ++k) s += val[k] * x[inner[k]];
    y[j] = s;
  }
}

namespace {

// Positions of the diagonal entries of a matrix with an explicit diagonal.
std::vector<int> diagonal_positions(const SpMat& A) {
  const int n = static_cast<int>(A.cols());
  std::vector<int> pos(n, -1);
  for (int j = 0; j < n; ++j)
    for (int k = A.outerIndexPtr()[j]; k < A.outerIndexPtr()[j + 1]; ++k)
      if (A.innerIndexPtr()[k] == j) pos[j] = k;
  return pos;
}

// Pairs of strongly linked nodes: in node order, each free node with links
// pairs with the free neighbour of the strongest link (relative to the
// diagonals), or, when all its neighbours are taken, joins the aggregate of
// the strongest. A node without links gets no coarse value.
int match_pairs(const SpMat& L, std::vector<int>& agg) {
  const int n = static_cast<int>(L.cols());
  const std::vector<int> dpos = diagonal_positions(L);
  std::vector<double> diag(n, 0.0);
  for (int j = 0; j < n; ++j) diag[j] = dpos[j] >= 0 ? std::abs(L.valuePtr()[dpos[j]]) : 0.0;
  const int* outer = L.outerIndexPtr();
  const int* inner = L.innerIndexPtr();
  const double* val = L.valuePtr();
  agg.assign(n, -1);
  int count = 0;
  for (int j = 0; j < n; ++j) {
    if (agg[j] >= 0) continue;
    int best = -1;
    bool linked = false;
    double top = 0;
    for (int k = outer[j]; k < outer[j + 1]; ++k) {
      const int i = inner[k];
      if (i == j || val[k] == 0) continue;
      linked = true;
      if (agg[i] >= 0) continue;
      const double s = std::abs(val[k]) / std::max(std::sqrt(diag[i] * diag[j]),
                                                   std::numeric_limits<double>::min());
      if (s > top) {
        top = s;
        best = i;
      }
    }
    if (!linked) continue;
    if (best >= 0) {
      agg[j] = agg[best] = count++;
      continue;
    }
    // every neighbour taken: join the most strongly linked one's aggregate,
    // so that a hub's many neighbours do not stay alone
    top = -1;
    for (int k = outer[j]; k < outer[j + 1]; ++k) {
      const int i = inner[k];
      if (i == j || val[k] == 0) continue;
      const double s = std::abs(val[k]) / std::max(std::sqrt(diag[i] * diag[j]),
                                                   std::numeric_limits<double>::min());
      if (s > top) {
        top = s;
        agg[j] = agg[i];
      }
    }
  }
  return count;
}

// The penalty P' L P of the aggregates (P their indicators), with an
// explicit diagonal.
SpMat coarse_penalty(const SpMat& Lf, const std::vector<int>& agg, int nc) {
  std::vector<Eigen::Triplet<double, int>> t;
  t.reserve(Lf.nonZeros() + nc);
  for (int I = 0; I < nc; ++I) t.emplace_back(I, I, 0.0);
  const int n = static_cast<int>(Lf.cols());
  for (int j = 0; j < n; ++j) {
    if (agg[j] < 0) continue;
    for (SpMat::InnerIterator it(Lf, j); it; ++it) {
      const int i = static_cast<int>(it.index());
      if (agg[i] >= 0) t.emplace_back(agg[i], agg[j], it.value());
    }
  }
  SpMat C(nc, nc);
  C.setFromTriplets(t.begin(), t.end());
  C.makeCompressed();
  return C;
}

// Two rounds of pairing: aggregates of about four nodes, and the coarse
// penalty P' L P, formed from the first round's (P = P1 P2, so P' L P =
// P2' (P1' L P1) P2).
int match_quadruples(const SpMat& L, std::vector<int>& agg, SpMat& coarse) {
  std::vector<int> a1, a2;
  const int n1 = match_pairs(L, a1);
  if (n1 == 0) {
    agg = a1;
    return 0;
  }
  const SpMat L1 = coarse_penalty(L, a1, n1);
  const int n2 = match_pairs(L1, a2);
  // a coarse node without links of its own still keeps its value
  int count = n2;
  for (int I = 0; I < n1; ++I)
    if (a2[I] < 0) a2[I] = count++;
  agg.resize(a1.size());
  for (size_t i = 0; i < a1.size(); ++i) agg[i] = a1[i] >= 0 ? a2[a1[i]] : -1;
  coarse = coarse_penalty(L1, a2, count);
  return count;
}

}  // namespace

// One level of the hierarchy: its penalty (fine level: the caller's L), the
// matrix of the level at the current (lambda, d), and the map to the next
// level.
struct Multigrid::Level {
  SpMat L;                  // penalty of this level (coarse levels only)
  SpMat A;                  // lambda L + diag(d) of this level
  const SpMat* Lp = nullptr;  // the penalty, fine or own
  std::vector<int> diag;    // positions of the diagonal in A (and L)
  Vec d;                    // this level's diagonal weights
  std::vector<int> agg;     // aggregate of each node on the next level, -1 none
  int n = 0;
  // work vectors of the cycle
  Vec b, x, r;
};

Multigrid::Multigrid(const SpMat& L, double max_complexity, int coarsest, int max_levels) {
  levels_.emplace_back(new Level);
  levels_[0]->Lp = &L;
  levels_[0]->n = static_cast<int>(L.cols());
  levels_[0]->diag = diagonal_positions(L);
  levels_[0]->A = L;
  const double fine_nnz = std::max(1.0, static_cast<double>(L.nonZeros()));
  double total_nnz = fine_nnz;
  while (static_cast<int>(levels_.size()) < max_levels && levels_.back()->n > coarsest) {
    Level& f = *levels_.back();
    const SpMat& Lf = *f.Lp;
    std::vector<int> agg;
    std::unique_ptr<Level> c(new Level);
    const int nc = match_quadruples(Lf, agg, c->L);
    if (nc == 0 || nc > 0.9 * f.n) break;
    total_nnz += static_cast<double>(c->L.nonZeros());
    if (total_nnz > max_complexity * fine_nnz) {
      abandoned_ = true;
      return;
    }
    c->n = nc;
    c->Lp = &c->L;
    c->diag = diagonal_positions(c->L);
    c->A = c->L;
    f.agg.swap(agg);
    levels_.push_back(std::move(c));
  }
  Level& last = *levels_.back();
  if (levels_.size() > 1) {
    SpMat lower = last.L.triangularView<Eigen::Lower>();
    coarse_.analyzePattern(lower);
  }
}

Multigrid::~Multigrid() = default;

int Multigrid::levels() const { return static_cast<int>(levels_.size()); }

double Multigrid::complexity() const {
  double nnz = 0;
  for (const auto& l : levels_) nnz += static_cast<double>(l->Lp->nonZeros());
  return nnz / std::max(1.0, static_cast<double>(levels_[0]->Lp->nonZeros()));
}

void Multigrid::set(double lambda, const Vec& d) {
  levels_[0]->d = d;
  for (size_t k = 0; k < levels_.size(); ++k) {
    Level& c = *levels_[k];
    if (k > 0) {
      const Level& f = *levels_[k - 1];
      c.d.setZero(c.n);
      for (int i = 0; i < f.n; ++i)
        if (f.agg[i] >= 0) c.d[f.agg[i]] += f.d[i];
    }
    const double* l = c.Lp->valuePtr();
    double* a = c.A.valuePtr();
    for (Eigen::Index e = 0; e < c.Lp->nonZeros(); ++e) a[e] = lambda * l[e];
    for (int I = 0; I < c.n; ++I) a[c.diag[I]] += c.d[I];
  }
  if (levels_.size() > 1) factorise_coarsest();
}

// The coarsest matrix is positive definite whenever A is; should rounding
// make a pivot of it non-positive (a part of the network whose weights are
// negligible beside lambda), a small shift of its diagonal keeps the
// preconditioner positive definite, at some loss of its accuracy.
void Multigrid::factorise_coarsest() {
  Level& c = *levels_.back();
  SpMat lower = c.A.triangularView<Eigen::Lower>();
  double top = 0;
  for (int I = 0; I < c.n; ++I) top = std::max(top, c.A.valuePtr()[c.diag[I]]);
  double shift = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (shift > 0)
      for (int I = 0; I < c.n; ++I) lower.coeffRef(I, I) = c.A.valuePtr()[c.diag[I]] + shift;
    coarse_.factorize(lower);
    bool ok = coarse_.info() == Eigen::Success;
    if (ok) {
      const Vec& D = coarse_.vectorD();
      for (int I = 0; I < D.size() && ok; ++I) ok = D[I] > 0 && std::isfinite(D[I]);
    }
    if (ok) return;
    shift = shift == 0 ? 1e-12 * top : shift * 1e3;
  }
  throw FitFailure("the multigrid preconditioner's coarsest system could not be factorised");
}

namespace {

// One Gauss-Seidel sweep on A x = b, forward or backward.
void gauss_seidel(const SpMat& A, const std::vector<int>& diag, const Vec& b, Vec& x,
                  bool forward) {
  const int n = static_cast<int>(A.cols());
  const int* outer = A.outerIndexPtr();
  const int* inner = A.innerIndexPtr();
  const double* val = A.valuePtr();
  for (int s = 0; s < n; ++s) {
    const int j = forward ? s : n - 1 - s;
    double r = b[j];
    for (int k = outer[j]; k < outer[j + 1]; ++k) r -= val[k] * x[inner[k]];
    x[j] += r / val[diag[j]];
  }
}

}  // namespace

void Multigrid::cycle(size_t k) {
  Level& f = *levels_[k];
  const SpMat& A = f.A;
  if (k + 1 == levels_.size()) {
    if (k == 0) {
      f.x.setZero(f.n);
      gauss_seidel(A, f.diag, f.b, f.x, true);
      gauss_seidel(A, f.diag, f.b, f.x, false);
    } else {
      f.x = coarse_.solve(f.b);
    }
    return;
  }
  Level& c = *levels_[k + 1];
  f.x.setZero(f.n);
  gauss_seidel(A, f.diag, f.b, f.x, true);
  symmetric_times(A, f.x, f.r);
  f.r = f.b - f.r;
  c.b.setZero(c.n);
  for (int i = 0; i < f.n; ++i)
    if (f.agg[i] >= 0) c.b[f.agg[i]] += f.r[i];
  cycle(k + 1);
  if (k + 2 < levels_.size()) {
    // A second cycle on the coarse residual (a W-cycle): with about four
    // nodes per aggregate its cost stays a small multiple of the finest
    // level's, and the iteration counts stop growing with the levels.
    Vec xc = c.x, bc = c.b, t;
    symmetric_times(c.A, xc, t);
    c.b = bc - t;
    cycle(k + 1);
    c.x += xc;
    c.b = bc;
  }
  for (int i = 0; i < f.n; ++i)
    if (f.agg[i] >= 0) f.x[i] += c.x[f.agg[i]];
  gauss_seidel(A, f.diag, f.b, f.x, false);
}

void Multigrid::apply(const Vec& r, Vec& z) {
  levels_[0]->b = r;
  cycle(0);
  z = levels_[0]->x;
}

}  // namespace sparse_engine
