// sparse-system.cpp: the penalised system A = lambda L + diag(d) of the node
// intercepts (d: summed working weights of each node plus the ridge) and
// its two solvers, a supernodal Cholesky factorisation (sparse-supernodal.cpp;
// fill-reducing ordering analysed once per lambda path, numeric factorisation
// at every Newton step)
// and a preconditioned conjugate gradient (Jacobi or the aggregation
// multigrid of sparse-multigrid.cpp) warm-started from the previous
// solution; the symbolic analysis that predicts the factor, and the choice
// between the two.

#include "sparse.h"
#include "sparse-parallel.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <numeric>
#include <sstream>

namespace sparse_engine {

using Perm = Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int>;

const char* solver_name(SolverKind s) {
  switch (s) {
    case SolverKind::cholesky: return "cholesky";
    case SolverKind::cg: return "cg";
    case SolverKind::automatic: break;
  }
  return "auto";
}

void singular_system() {
  throw FitFailure(
      "the penalised system lambda L + diag(weights + ridge) is singular or not positive "
      "definite (for example a node without weight or ridge that the penalty does not tie to "
      "weighted nodes, or lambda = 0 with such a node)");
}

void LinearSolver::solve_block(const Mat& B, Mat& X) {
  if (X.rows() != B.rows() || X.cols() != B.cols()) X.setZero(B.rows(), B.cols());
  for (Eigen::Index j = 0; j < B.cols(); ++j) {
    Vec x = X.col(j);
    solve(B.col(j), x);
    X.col(j) = x;
  }
}

namespace {

// Right-hand sides that the block solves take at a time, their rows side by
// side in memory.
constexpr int kGroup = 4;

// Doubles from a 64-byte boundary (a cache line on current processors): a
// group's kGroup entries of one row then never straddle two lines, and a
// product that gathers rows at random fetches one line per entry of L, not
// one and a half.
class LineAligned {
 public:
  explicit LineAligned(size_t n) : raw_(n + 8) {
    const auto at = reinterpret_cast<std::uintptr_t>(raw_.data());
    data_ = raw_.data() + ((64 - at % 64) % 64) / sizeof(double);
    size_ = n;
  }
  double& operator[](size_t i) { return data_[i]; }
  const double& operator[](size_t i) const { return data_[i]; }
  double* begin() { return data_; }
  double* end() { return data_ + size_; }
  size_t size() const { return size_; }

 private:
  std::vector<double> raw_;
  double* data_;
  size_t size_;
};

// ===========================================================================
// Symbolic analysis

// One past the last entry of column v in a sparse matrix's arrays: `count`
// holds the columns' entry counts of one that is not compressed (null when
// it is, as Eigen's innerNonZeroPtr() gives it).
inline int column_end(const int* outer, const int* count, int v) {
  return count ? outer[v] + count[v] : outer[v + 1];
}

// The upper triangle of P A P' for a symmetric A of which at least the lower
// triangle is stored (node i goes to place perm[i]), its rows in no
// particular order; `source`, when given, receives for each entry the
// position of the entry of A it holds. One counting pass and one filling
// pass over the lower triangle.
SpMat permuted_upper(const SpMat& A, const int* perm, std::vector<int>* source) {
  const int n = static_cast<int>(A.cols());
  const int* outer = A.outerIndexPtr();
  const int* inner = A.innerIndexPtr();
  const int* nnz = A.innerNonZeroPtr();
  std::vector<int> start(n + 1, 0);
  // Both passes read perm at the rows and start at the later place of each
  // entry, anywhere in memory on a network numbered at random: they fetch
  // perm some entries ahead, and start at that entry's row's place (the
  // other candidate, the column's, is the same for the whole column) half
  // as far ahead, once its perm has arrived. (Only when A is compressed:
  // otherwise the entries past a column's end hold no valid row.)
  const int last = outer[n] - 1;
  const int ahead = nnz ? 0 : kPrefetchAhead;
  for (int j = 0; j < n; ++j) {
    const int end = column_end(outer, nnz, j);
    for (int k = outer[j]; k < end; ++k) {
      if (ahead) {
        prefetch(&perm[inner[std::min(k + ahead, last)]]);
        prefetch(&start[perm[inner[std::min(k + ahead / 2, last)]]]);
      }
      if (inner[k] >= j) ++start[std::max(perm[inner[k]], perm[j]) + 1];
    }
  }
  for (int j = 0; j < n; ++j) start[j + 1] += start[j];
  SpMat U(n, n);
  U.resizeNonZeros(start[n]);
  std::copy(start.begin(), start.end(), U.outerIndexPtr());
  int* row = U.innerIndexPtr();
  double* value = U.valuePtr();
  const double* x = A.valuePtr();
  if (source) source->resize(start[n]);
  for (int j = 0; j < n; ++j) {
    const int end = column_end(outer, nnz, j);
    for (int k = outer[j]; k < end; ++k) {
      if (ahead) {
        prefetch(&perm[inner[std::min(k + ahead, last)]]);
        prefetch(&start[perm[inner[std::min(k + ahead / 2, last)]]]);
      }
      if (inner[k] < j) continue;
      const int a = perm[inner[k]], b = perm[j];
      const int q = start[std::max(a, b)]++;
      row[q] = std::min(a, b);
      value[q] = x[k];
      if (source) (*source)[q] = k;
    }
  }
  return U;
}

// Column counts of the factor of P A P' (node i at place place[i]) for a
// symmetric pattern A stored in full, by walking the elimination tree as
// the factorisation itself will: column k of P A P' is the column of the
// node at place k, and its entries above the diagonal are the neighbours at
// earlier places (met in any order: the tree and the counts do not depend
// on it), so no permuted copy of A is made. The walk costs one step per
// factor entry, so it stops once `budget` entries are exceeded.
void count_factor(const SpMat& A, const int* place, double budget, Symbolic& s) {
  const int n = static_cast<int>(A.cols());
  const int* outer = A.outerIndexPtr();
  const int* inner = A.innerIndexPtr();
  const int* nnz = A.innerNonZeroPtr();  // null when A is compressed
  std::vector<int> node(n), parent(n, -1), tag(n), count(n, 0);
  for (int v = 0; v < n; ++v) node[place[v]] = v;
  double total = 0;
  // The columns come in the order of the places, anywhere in memory: each
  // is fetched ahead in stages (its start, its rows, their places).
  for (int k = 0; k < n; ++k) {
    if (k + 12 < n) {
      prefetch(&outer[node[k + 12]]);
      if (nnz) prefetch(&nnz[node[k + 12]]);
    }
    if (k + 6 < n) prefetch(&inner[outer[node[k + 6]]]);
    if (k + 3 < n) {
      const int u = node[k + 3];
      for (int q = outer[u]; q < column_end(outer, nnz, u); ++q) prefetch(&place[inner[q]]);
    }
    tag[k] = k;
    const int v = node[k];
    const int end = column_end(outer, nnz, v);
    for (int q = outer[v]; q < end; ++q) {
      int i = place[inner[q]];
      if (i >= k) continue;
      for (; tag[i] != k; i = parent[i]) {
        if (parent[i] == -1) parent[i] = k;
        ++count[i];
        tag[i] = k;
        if (++total > budget) {
          s.factor_nnz = total;
          s.complete = false;
          return;
        }
      }
    }
  }
  s.factor_nnz = total;
  s.factor_flops = 0;
  for (int k = 0; k < n; ++k) s.factor_flops += static_cast<double>(count[k]) * count[k];
  s.complete = true;
  s.parent = std::move(parent);
  s.count = std::move(count);
}

// The order of a complete analysis followed by a postorder of its
// elimination tree, the tree and the counts renumbered with it: the fill is
// the same, and every subtree becomes a range of consecutive columns.
void postorder(Symbolic& s) {
  const int n = static_cast<int>(s.parent.size());
  std::vector<int> head(n, -1), next(n, -1), post, stack;
  post.reserve(n);
  for (int j = n - 1; j >= 0; --j)
    if (s.parent[j] >= 0) {
      next[j] = head[s.parent[j]];
      head[s.parent[j]] = j;
    }
  for (int j = 0; j < n; ++j) {
    if (s.parent[j] != -1) continue;
    stack.push_back(j);
    while (!stack.empty()) {
      const int p = stack.back();
      const int c = head[p];
      if (c == -1) {
        stack.pop_back();
        post.push_back(p);
      } else {
        head[p] = next[c];
        stack.push_back(c);
      }
    }
  }
  std::vector<int> place(n), parent(n), count(n);
  for (int k = 0; k < n; ++k) place[post[k]] = k;
  for (int k = 0; k < n; ++k) {
    const int j = post[k];
    parent[k] = s.parent[j] == -1 ? -1 : place[s.parent[j]];
    count[k] = s.count[j];
  }
  for (int i = 0; i < n; ++i) s.P.indices()[i] = place[s.P.indices()[i]];
  s.parent = std::move(parent);
  s.count = std::move(count);
}

// The first m nodes (every node when m >= n) of a breadth-first search of
// the symmetric pattern A from node 0, each part of the graph that falls
// apart after the one before: `order` lists them, place[v] is v's position
// in it (-1 for a node not reached). visit(b, v) is called for every listed
// node v in turn (b its position), once all its neighbours have theirs when
// the search lists every node.
//
// On a network numbered at random each node's column and its neighbours'
// places lie anywhere in memory, so the search fetches ahead along the
// queue in three stages: the column's start, its rows, then the places of
// those rows, each a few nodes before it is read.
struct NoVisit {
  void operator()(int, int) const {}
};

template <class Visit = NoVisit>
void breadth_first(const SpMat& A, int m, std::vector<int>& order, std::vector<int>& place,
                   Visit visit = Visit()) {
  const int n = static_cast<int>(A.cols());
  const int* outer = A.outerIndexPtr();
  const int* inner = A.innerIndexPtr();
  const int* count = A.innerNonZeroPtr();  // null when A is compressed
  m = std::min(m, n);
  place.assign(n, -1);
  order.clear();
  order.reserve(m);
  for (int seed = 0; seed < n && static_cast<int>(order.size()) < m; ++seed) {
    if (place[seed] >= 0) continue;
    place[seed] = static_cast<int>(order.size());
    order.push_back(seed);
    for (size_t head = order.size() - 1; head < order.size(); ++head) {
      const size_t listed = order.size();
      if (head + 12 < listed) {
        prefetch(&outer[order[head + 12]]);
        if (count) prefetch(&count[order[head + 12]]);
      }
      if (head + 6 < listed) prefetch(&inner[outer[order[head + 6]]]);
      if (head + 3 < listed) {
        const int u = order[head + 3];
        for (int q = outer[u]; q < column_end(outer, count, u); ++q) prefetch(&place[inner[q]]);
      }
      const int v = order[head];
      for (int q = outer[v]; q < column_end(outer, count, v); ++q) {
        const int j = inner[q];
        if (place[j] < 0 && static_cast<int>(order.size()) < m) {
          place[j] = static_cast<int>(order.size());
          order.push_back(j);
        }
      }
      visit(static_cast<int>(head), v);
    }
  }
}

// The minimum degree ordering of the symmetric pattern A, stored in full
// (both triangles and the diagonal): node i goes to place P[i]. On a network
// numbered at random (a random geometric graph built from unsorted points)
// the ordering's passes over the graph jump about memory; there it runs on
// the nodes renumbered in breadth-first order (each part of the graph after
// the one before), where neighbours have nearby numbers, and the result is
// mapped back. A numbering whose links are already short (a grid by rows)
// is kept: the ordering's choices between equal degrees follow the
// numbering, and on a grid of 1e5 nodes by rows the breadth-first one gave a
// tenth more fill (on small grids either way by a few per cent).
// The pattern is written column by column in the numbering taken (a column
// keeps its entries, so its size is known): in the breadth-first one by the
// search itself, as it visits each node, which also sums the renumbered
// links' lengths; in the given one, when that is kept, by a pass in order.
Perm minimum_degree_places(const SpMat& A) {
  const int n = static_cast<int>(A.cols());
  const int* outer = A.outerIndexPtr();
  const int* inner = A.innerIndexPtr();
  const int* count = A.innerNonZeroPtr();  // null when A is compressed
  // The ordering works on the pattern alone (it never reads a value), so
  // its copy holds one-byte values, allocated once with the room the
  // ordering adds to it (a fifth of the entries and two per node).
  Eigen::SparseMatrix<char, Eigen::ColMajor, int> C(n, n);
  const Eigen::Index nnz = A.nonZeros();
  C.reserve(nnz + nnz / 5 + 2 * static_cast<Eigen::Index>(n) + 1);
  C.resizeNonZeros(nnz);
  int* start = C.outerIndexPtr();
  int* row = C.innerIndexPtr();
  start[0] = 0;
  // the summed lengths of the links in either numbering (exact integers):
  // the breadth-first one is taken when it makes them less than half as long
  unsigned long long given = 0, renumbered = 0;
  for (int v = 0; v < n; ++v)
    for (int q = outer[v]; q < column_end(outer, count, v); ++q)
      given += static_cast<unsigned>(std::abs(inner[q] - v));
  std::vector<int> queue, place;
  breadth_first(A, n, queue, place, [&](int b, int v) {
    int at = start[b];
    for (int q = outer[v]; q < column_end(outer, count, v); ++q) {
      const int r = place[inner[q]];
      renumbered += static_cast<unsigned>(std::abs(r - b));
      row[at++] = r;
    }
    start[b + 1] = at;
  });
  if (!(2 * renumbered < given)) {
    std::iota(place.begin(), place.end(), 0);
    for (int v = 0; v < n; ++v) {
      int at = start[v];
      for (int q = outer[v]; q < column_end(outer, count, v); ++q) row[at++] = inner[q];
      start[v + 1] = at;
    }
  }
  Perm Cinv;
  Eigen::internal::minimum_degree_ordering(C, Cinv);
  const Perm Cplaces = Cinv.inverse();
  Perm P(n);
  for (int i = 0; i < n; ++i) P.indices()[i] = Cplaces.indices()[place[i]];
  return P;
}

Symbolic analyse_pattern(const SpMat& A, double budget) {
  Symbolic s;
  s.P = minimum_degree_places(A);
  count_factor(A, s.P.indices().data(), budget, s);
  if (s.complete) postorder(s);
  return s;
}

// Breadth-first ball of about m nodes around node 0 (and further nodes when
// the graph falls apart), as the induced pattern.
SpMat ball_pattern(const SpMat& A, int m) {
  std::vector<int> nodes, local;
  breadth_first(A, m, nodes, local);
  const int m_in = static_cast<int>(nodes.size());
  SpMat B(m_in, m_in);
  int* start = B.outerIndexPtr();
  start[0] = 0;
  for (int a = 0; a < m_in; ++a) {
    int c = 0;
    for (SpMat::InnerIterator it(A, nodes[a]); it; ++it) c += local[it.index()] >= 0;
    start[a + 1] = start[a] + c;
  }
  B.resizeNonZeros(start[m_in]);
  int* row = B.innerIndexPtr();
  std::fill(B.valuePtr(), B.valuePtr() + start[m_in], 1.0);
  for (int a = 0; a < m_in; ++a) {
    int at = start[a];
    for (SpMat::InnerIterator it(A, nodes[a]); it; ++it)
      if (local[it.index()] >= 0) row[at++] = local[it.index()];
    // rows in order within each column (the ordering's choices between
    // equal degrees follow the order in which it meets the entries)
    std::sort(row + start[a], row + at);
  }
  return B;
}

// ===========================================================================
// The two solvers

}  // namespace

// The symbolic part of the factorisation of P A P' (P: the fill-reducing
// order of a complete analysis, renumbered by a postorder of its
// elimination tree so that every subtree is a range of columns; the tree
// and column counts taken from it): the pattern of the upper triangle of
// P A P', the factor's structure, for each entry of that triangle the entry
// of L it holds, and for each node the entry that holds its d (the factor's
// diagonal entry of the node's place: every one is present).
struct CholeskyStructure {
  Perm P;
  Eigen::Index nnz = 0;    // entries of the upper triangle
  double factor_nnz = 0;   // non-zeros of the strict lower factor (the analysis's count)
  std::vector<int> src;    // nnz
  std::vector<int> diag;   // per node of L
  std::shared_ptr<const SupernodalFactor::Structure> factor;

  CholeskyStructure(const SpMat& L, const Symbolic& symbolic)
      : P(symbolic.P), factor_nnz(symbolic.factor_nnz) {
    const SpMat Ap = permuted_upper(L, P.indices().data(), &src);
    nnz = Ap.nonZeros();
    factor = SupernodalFactor::analyse(Ap, symbolic.parent, symbolic.count);
    const int* place = P.indices().data();
    diag.resize(L.cols());
    for (size_t i = 0; i < diag.size(); ++i) diag[i] = factor->diag[place[i]];
  }
};

namespace {

// The supernodal Cholesky factor of P A P' on a CholeskyStructure of L's
// pattern (shared with the analysis that keeps it for later calls). Its
// values are refreshed from L and d at every step through the structure's
// map of entry positions.
class CholeskySolver : public LinearSolver {
 public:
  CholeskySolver(const SpMat& L, std::shared_ptr<const CholeskyStructure> structure)
      : L_(L), s_(std::move(structure)), values_(s_->nnz), factor_(s_->factor) {}

  void set(double lambda, const Vec& d) override {
    fill(lambda, d, values_);
    if (!factor_.factorise(values_.data())) singular_system();
  }

  // The derivative of the factorised system's log-determinant along
  // dlambda L + diag(dd), through the factor as it stands.
  bool log_determinant_derivative(double dlambda, const Vec& dd, double& out) override {
    std::vector<double> da(values_.size());
    fill(dlambda, dd, da);
    out = factor_.log_determinant_derivative(da.data());
    return true;
  }

  void solve(const Vec& b, Vec& x) override {
    const int n = static_cast<int>(b.size());
    const int* perm = s_->P.indices().data();
    Vec w(n);
    for (int i = 0; i < n; ++i) w[perm[i]] = b[i];
    factor_.solve(w.data(), 1);
    x.resize(n);
    for (int i = 0; i < n; ++i) x[i] = w[perm[i]];
  }

  // The columns in groups of kGroup whose rows lie side by side in memory
  // (the last group padded with zero columns), so that each entry of the
  // factor is read once per group rather than once per column: a group
  // costs about two lone columns (bound by the visits of the supernodes'
  // scattered rows more than by the arithmetic). Every column goes through
  // the same operations in the same order as in solve().
  void solve_block(const Mat& B, Mat& X) override {
    const int n = static_cast<int>(B.rows());
    const int k = static_cast<int>(B.cols());
    if (k < 2) {
      LinearSolver::solve_block(B, X);
      return;
    }
    X.resize(n, k);
    const int* perm = s_->P.indices().data();
    std::vector<double> W;
    for (int c0 = 0; c0 < k; c0 += kGroup) {
      const int w = group(B, c0, kGroup, W);
      factor_.solve(W.data(), kGroup);
      for (int c = 0; c < w; ++c)
        for (int i = 0; i < n; ++i) X(i, c0 + c) = W[static_cast<size_t>(perm[i]) * kGroup + c];
    }
  }

  // b' A^-1 b = |R^-1 P b|^2 with P A P' = R R': the forward sweep alone,
  // half the work of a solve (a lone column on its own, more in groups). X
  // (starting guesses, of no use to a direct solver) is left as it is. Each
  // form is the same whatever the columns beside it.
  bool solve_forms(const Mat& B, Mat&, Vec& q) override {
    const int n = static_cast<int>(B.rows());
    const int k = static_cast<int>(B.cols());
    const int width = k == 1 ? 1 : kGroup;
    q.setZero(k);
    std::vector<double> W;
    for (int c0 = 0; c0 < k; c0 += width) {
      const int w = group(B, c0, width, W);
      factor_.forward(W.data(), width);
      for (int c = 0; c < w; ++c) {
        double sum = 0.0;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i)
          sum += W[i * width + c] * W[i * width + c];
        q[c0 + c] = sum;
      }
    }
    return true;
  }

  double factor_nnz() const override { return s_->factor_nnz; }

  // From the pivots (all positive once set() has returned).
  double log_determinant() const override { return factor_.log_determinant(); }

 private:
  // Columns c0, c0 + 1, ... of B (at most `width`) in W, in the factor's
  // order with their rows side by side, the unused columns zero; returns
  // how many were taken.
  int group(const Mat& B, int c0, int width, std::vector<double>& W) const {
    const int n = static_cast<int>(B.rows());
    const int w = std::min(width, static_cast<int>(B.cols()) - c0);
    const int* perm = s_->P.indices().data();
    W.assign(static_cast<size_t>(n) * width, 0.0);
    for (int c = 0; c < w; ++c)
      for (int i = 0; i < n; ++i) W[static_cast<size_t>(perm[i]) * width + c] = B(i, c0 + c);
    return w;
  }

  // The upper triangle of P (lambda L + diag(d)) P' in the structure's order.
  void fill(double lambda, const Vec& d, std::vector<double>& a) const {
    const double* l = L_.valuePtr();
    const int* src = s_->src.data();
    for (Eigen::Index k = 0; k < s_->nnz; ++k) a[k] = lambda * l[src[k]];
    const std::vector<int>& diag = s_->diag;
    for (size_t i = 0; i < diag.size(); ++i) a[diag[i]] += d[i];
  }

  const SpMat& L_;
  std::shared_ptr<const CholeskyStructure> s_;
  std::vector<double> values_;  // the upper triangle of P A P', in the structure's order
  SupernodalFactor factor_;
};

// The solver of diag(d) x = b, d > 0: the inner product of the Lanczos
// process for the degrees of freedom's probes on a system solved by the
// conjugate gradient (lambda0 = 0 in ShiftedSolves).
class DiagonalSolver : public LinearSolver {
 public:
  void set(double, const Vec& d) override { inv_ = d.cwiseInverse(); }
  void solve(const Vec& b, Vec& x) override { x = b.cwiseProduct(inv_); }
  void solve_block(const Mat& B, Mat& X) override { X = inv_.asDiagonal() * B; }
  double factor_nnz() const override { return 0; }

 private:
  Vec inv_;
};

// Preconditioned conjugate gradient on A in node order, warm-started from
// the caller's x; it stops when the residual of the recurrence is at most
// tol times the norm of b. The preconditioner is the diagonal of A (Jacobi)
// or an aggregation multigrid cycle, whose hierarchy is built once from L.
// The automatic choice starts with Jacobi, which is the cheaper where it
// converges fast (small lambda, and networks whose coarse levels would be
// dense, as random graphs without geometry), and moves to multigrid for
// good the first time a solve needs more than `switch_after` iterations,
// going on from where Jacobi stopped, unless the hierarchy's levels hold more
// than `max_complexity` times the non-zeros of L.
class CgSolver : public LinearSolver {
 public:
  CgSolver(const SpMat& L, const Controls& c)
      : L_(L), tol_(c.cg_tol), max_iter_(c.cg_max_iter), threads_(parallel::threads()),
        mode_(c.preconditioner) {
    const int n = static_cast<int>(L.rows());
    diag_.assign(n, -1);
    for (int j = 0; j < n; ++j)
      for (int k = L.outerIndexPtr()[j]; k < L.outerIndexPtr()[j + 1]; ++k)
        if (L.innerIndexPtr()[k] == j) diag_[j] = k;
    if (mode_ == Preconditioner::multigrid) multigrid_.reset(new Multigrid(L));
  }

  bool multigrid() const override { return multigrid_ != nullptr; }

  // A is never formed: its products are lambda (L x) + d x, so that a large
  // network holds no second copy of L's pattern.
  void set(double lambda, const Vec& d) override {
    const double* l = L_.valuePtr();
    // A positive definite matrix has a positive diagonal; the Jacobi
    // preconditioner and the Gauss-Seidel sweeps divide by it.
    inv_diag_.resize(static_cast<Eigen::Index>(diag_.size()));
    for (size_t j = 0; j < diag_.size(); ++j) {
      const double a = (diag_[j] >= 0 ? lambda * l[diag_[j]] : 0.0) + d[j];
      if (!(a > 0) || !std::isfinite(a)) singular_system();
      inv_diag_[j] = 1.0 / a;
    }
    lambda_ = lambda;
    d_ = d;
    if (multigrid_) multigrid_->set(lambda, d);
  }

  void solve(const Vec& b, Vec& x) override {
    const Eigen::Index n = b.size();
    if (x.size() != n || !x.allFinite()) x.setZero(n);
    const double b2 = b.squaredNorm();
    if (b2 == 0) {
      x.setZero(n);
      return;
    }
    int it = 0;
    double r2 = 0;
    if (mode_ == Preconditioner::automatic && !multigrid_) {
      r2 = iterate(b, x, std::min(max_iter_, static_cast<int>(switch_after)), it);
      if (r2 > threshold(b2) && it < max_iter_) {
        // A hierarchy whose coarse levels fill in costs more per cycle than
        // it saves: Jacobi then stays for the rest of the path.
        multigrid_.reset(new Multigrid(L_, max_complexity));
        if (multigrid_->abandoned()) {
          multigrid_.reset();
          mode_ = Preconditioner::jacobi;
        } else {
          multigrid_->set(lambda_, d_);
        }
      }
    }
    if (it == 0 || (r2 > threshold(b2) && it < max_iter_)) {
      int more = 0;
      r2 = iterate(b, x, max_iter_ - it, more);
      it += more;
    }
    iterations_ += it;
    const double error = std::sqrt(r2 / b2);
    if (!(error <= tol_)) {
      std::ostringstream msg;
      msg << "the conjugate gradient did not reach its tolerance " << tol_ << " in " << it
          << " iterations (relative residual " << error
          << "); use solver = \"cholesky\" or raise `cg_max_iter`";
      throw FitFailure(msg.str());
    }
  }

  // With the diagonal preconditioner, the columns go through their
  // conjugate gradients together, kGroup at a time with their rows side by
  // side in memory, so that one pass over A serves every column of the
  // group (a column stops, and keeps its iterate, once it reaches the
  // tolerance). A column that has not converged when the group stops (at
  // the point where the automatic choice would move to the multigrid, or at
  // the cap) goes on alone from where it stands. The loops over rows run on
  // the fit's threads and the sums over fixed blocks of rows, so that the
  // result does not depend on the number of threads.
  void solve_block(const Mat& B, Mat& X) override { block_cg(B, X, nullptr); }

  // The same conjugate gradients, each column also summing its quadratic
  // form: from a start x0 with residual r0, b' A^-1 b = b'x0 + x0'r0 +
  // r0' A^-1 r0, and the last term is the sum of the steps' gains
  // alpha_j r_j' z_j, which fall geometrically; a column stops once what is
  // left of its sum, about gain r / (1 - r) with r the ratio of the last two
  // gains, is at most 1/100 of the tolerance of the form (the estimate falls
  // short by 10 to 30 times where the gains fall slowly, at large lambda),
  // so that the form is good to about the tolerance. With the probes' 1e-6
  // that takes a fraction of the steps of a residual of 1e-6 (whose form is
  // good to about 1e-12). With the multigrid preconditioner the columns are
  // solved to the residual tolerance and q = b'x.
  bool solve_forms(const Mat& B, Mat& X, Vec& q) override {
    q.resize(B.cols());
    block_cg(B, X, &q);
    return true;
  }

  void set_tolerance(double tol) override { tol_ = tol; }
  void set_max_iterations(int k) override { max_iter_ = std::max(1, k); }
  double factor_nnz() const override { return NA_REAL; }
  long iterations() const override { return iterations_; }

 private:
  void block_cg(const Mat& B, Mat& X, Vec* forms) {
    const int n = static_cast<int>(B.rows());
    const int k = static_cast<int>(B.cols());
    if (X.rows() != n || X.cols() != k || !X.allFinite()) X.setZero(n, k);
    if (multigrid_ || (k < 2 && !forms)) {
      LinearSolver::solve_block(B, X);
      if (forms)
        for (int c = 0; c < k; ++c) (*forms)[c] = B.col(c).dot(X.col(c));
      return;
    }
    const int* outer = L_.outerIndexPtr();
    const int* inner = L_.innerIndexPtr();
    const double* val = L_.valuePtr();
    const int last = static_cast<int>(L_.nonZeros()) - 1;
    const double* dd = d_.data();
    const double lambda = lambda_;
    const double* inv = inv_diag_.data();
    const int nt = threads_;
    constexpr int G = kGroup;
    LineAligned x(static_cast<size_t>(n) * G), r(x.size()), p(x.size()), q(x.size());
    const auto times = [&](const LineAligned& v, LineAligned& out) {
      parallel::for_range(n, nt, [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
        for (std::ptrdiff_t j = lo; j < hi; ++j) {
          double acc[G] = {0};
          for (int e = outer[j]; e < outer[j + 1]; ++e) {
            prefetch(&v[static_cast<size_t>(inner[std::min(e + kPrefetchAhead, last)]) * G]);
            const double a = val[e];
            const double* vi = &v[static_cast<size_t>(inner[e]) * G];
            for (int c = 0; c < G; ++c) acc[c] += a * vi[c];
          }
          const double* vj = &v[static_cast<size_t>(j) * G];
          for (int c = 0; c < G; ++c)
            out[static_cast<size_t>(j) * G + c] = lambda * acc[c] + dd[j] * vj[c];
        }
      });
    };
    // The sums over the rows of f(i, c) for every column c of `on` at once,
    // in one pass: each column's sum is taken over the same fixed blocks in
    // the same order as a sum of that column alone would be.
    const std::ptrdiff_t nb = parallel::block_count(n);
    std::vector<double> part(static_cast<size_t>(nb) * G), part2(part.size());
    const auto column_sums = [&](const bool* on, double* out, auto&& f) {
      parallel::each_block(n, nt, [&](std::ptrdiff_t b, std::ptrdiff_t lo, std::ptrdiff_t hi) {
        double acc[G] = {0};
        for (std::ptrdiff_t i = lo; i < hi; ++i)
          for (int c = 0; c < G; ++c)
            if (on[c]) acc[c] += f(static_cast<size_t>(i), c);
        for (int c = 0; c < G; ++c) part[static_cast<size_t>(b) * G + c] = acc[c];
      });
      for (int c = 0; c < G; ++c) {
        if (!on[c]) continue;
        double s = 0;
        for (std::ptrdiff_t b = 0; b < nb; ++b) s += part[static_cast<size_t>(b) * G + c];
        out[c] = s;
      }
    };
    for (int c0 = 0; c0 < k; c0 += G) {
      const int w = std::min(G, k - c0);
      if (multigrid_) {  // built by a column of an earlier group
        for (int c = 0; c < w; ++c) {
          Vec xc = X.col(c0 + c);
          solve(B.col(c0 + c), xc);
          X.col(c0 + c) = xc;
          if (forms) (*forms)[c0 + c] = B.col(c0 + c).dot(xc);
        }
        continue;
      }
      const int cap = mode_ == Preconditioner::automatic
                          ? std::min(max_iter_, static_cast<int>(switch_after)) : max_iter_;
      double rhs2[G] = {0}, thr[G] = {0}, res2[G] = {0}, rz[G] = {0};
      bool active[G] = {false}, used[G] = {false}, formed[G] = {false};
      int its[G] = {0};
      std::fill(x.begin(), x.end(), 0.0);
      std::fill(r.begin(), r.end(), 0.0);
      std::fill(p.begin(), p.end(), 0.0);
      for (int c = 0; c < w; ++c) used[c] = true;
      for (int c = 0; c < w; ++c)
        for (int i = 0; i < n; ++i) x[static_cast<size_t>(i) * G + c] = X(i, c0 + c);
      times(x, q);
      const double* bcol[G] = {nullptr};
      for (int c = 0; c < w; ++c) bcol[c] = B.col(c0 + c).data();
      parallel::for_range(n, nt, [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
        for (std::ptrdiff_t i = lo; i < hi; ++i)
          for (int c = 0; c < w; ++c) {
            const size_t at = static_cast<size_t>(i) * G + c;
            r[at] = bcol[c][i] - q[at];
            p[at] = inv[i] * r[at];
          }
      });
      column_sums(used, rhs2, [&](size_t i, int c) { return bcol[c][i] * bcol[c][i]; });
      column_sums(used, res2, [&](size_t i, int c) { return r[i * G + c] * r[i * G + c]; });
      column_sums(used, rz, [&](size_t i, int c) { return r[i * G + c] * p[i * G + c]; });
      // the forms' start b'x0 + x0'r0 and the previous gains
      double form[G] = {0}, gain_before[G] = {0};
      if (forms) {
        column_sums(used, form, [&](size_t i, int c) {
          return x[i * G + c] * (bcol[c][i] + r[i * G + c]);
        });
      }
      for (int c = 0; c < w; ++c) {
        thr[c] = std::max(tol_ * tol_ * rhs2[c], std::numeric_limits<double>::min());
        active[c] = rhs2[c] > 0 && !(res2[c] < thr[c]);
        if (rhs2[c] == 0)
          for (int i = 0; i < n; ++i) x[static_cast<size_t>(i) * G + c] = 0;
      }
      for (int it = 0; it < cap; ++it) {
        bool any = false;
        for (int c = 0; c < w; ++c) any = any || active[c];
        if (!any) break;
        if (it % 32 == 31) Rcpp::checkUserInterrupt();
        times(p, q);
        double pq[G] = {0}, step[G] = {0};
        column_sums(active, pq, [&](size_t i, int c) { return p[i * G + c] * q[i * G + c]; });
        for (int c = 0; c < w; ++c) {
          if (!active[c]) continue;
          step[c] = rz[c] / pq[c];
          if (forms) {
            const double gain = step[c] * rz[c];
            form[c] += gain;
            const double ratio = gain_before[c] != 0 ? std::abs(gain / gain_before[c]) : 1.0;
            gain_before[c] = gain;
            formed[c] = ratio < 1 &&
                        std::abs(gain) * ratio / (1 - ratio) <= 0.01 * tol_ * std::abs(form[c]);
          }
        }
        // the updates of x and r and the sums of the new residuals in one pass
        parallel::each_block(n, nt, [&](std::ptrdiff_t b, std::ptrdiff_t lo, std::ptrdiff_t hi) {
          double rr[G] = {0}, rzn[G] = {0};
          for (std::ptrdiff_t i = lo; i < hi; ++i) {
            double* xi = &x[static_cast<size_t>(i) * G];
            double* ri = &r[static_cast<size_t>(i) * G];
            const double* pi = &p[static_cast<size_t>(i) * G];
            const double* qi = &q[static_cast<size_t>(i) * G];
            for (int c = 0; c < G; ++c) {
              if (!active[c]) continue;
              xi[c] += step[c] * pi[c];
              ri[c] -= step[c] * qi[c];
              rr[c] += ri[c] * ri[c];
              rzn[c] += ri[c] * (inv[i] * ri[c]);
            }
          }
          for (int c = 0; c < G; ++c) {
            part[static_cast<size_t>(b) * G + c] = rr[c];
            part2[static_cast<size_t>(b) * G + c] = rzn[c];
          }
        });
        double beta[G] = {0};
        for (int c = 0; c < w; ++c) {
          if (!active[c]) continue;
          double s = 0, t = 0;
          for (std::ptrdiff_t b = 0; b < nb; ++b) {
            s += part[static_cast<size_t>(b) * G + c];
            t += part2[static_cast<size_t>(b) * G + c];
          }
          res2[c] = s;
          ++its[c];
          if (res2[c] < thr[c] || formed[c]) {
            active[c] = false;
          } else {
            beta[c] = t / rz[c];
            rz[c] = t;
          }
        }
        parallel::for_range(n, nt, [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
          for (std::ptrdiff_t i = lo; i < hi; ++i) {
            const size_t at = static_cast<size_t>(i) * G;
            for (int c = 0; c < G; ++c)
              if (active[c]) p[at + c] = inv[i] * r[at + c] + beta[c] * p[at + c];
          }
        });
      }
      for (int c = 0; c < w; ++c) {
        iterations_ += its[c];
        Vec xc(n);
        for (int i = 0; i < n; ++i) xc[i] = x[static_cast<size_t>(i) * G + c];
        // a column stopped by the cap goes on alone to the residual tolerance
        const bool unfinished = !(res2[c] < thr[c]) && !formed[c] && rhs2[c] > 0;
        if (unfinished) solve(B.col(c0 + c), xc);
        X.col(c0 + c) = xc;
        if (forms) (*forms)[c0 + c] = formed[c] ? form[c] : B.col(c0 + c).dot(xc);
      }
    }
  }

  double threshold(double b2) const {
    return std::max(tol_ * tol_ * b2, std::numeric_limits<double>::min());
  }

  // At most `cap` iterations from x; returns the squared residual norm and
  // the iterations taken in `it`.
  double iterate(const Vec& b, Vec& x, int cap, int& it) {
    const parallel::CgOutcome cg = parallel::cg_solve(
        [this](const Vec& v, Vec& y) { parallel::shifted_times(L_, lambda_, d_, v, y, threads_); },
        [this](const Vec& r, Vec& z) { precondition(r, z); }, b, x, tol_, cap, threads_);
    it = cg.iterations;
    return cg.error * cg.error * b.squaredNorm();
  }

  void precondition(const Vec& r, Vec& z) {
    if (multigrid_) {
      multigrid_->apply(r, z);
      return;
    }
    z.resize(r.size());
    const Vec& inv = inv_diag_;
    parallel::for_range(r.size(), threads_, [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
      for (std::ptrdiff_t i = lo; i < hi; ++i) z[i] = inv[i] * r[i];
    });
  }

  static constexpr int switch_after = 100;
  static constexpr double max_complexity = 2.0;
  const SpMat& L_;
  double tol_;
  int max_iter_, threads_;
  Preconditioner mode_;
  std::vector<int> diag_;
  Vec inv_diag_, d_;  // inv_diag_: the Jacobi preconditioner
  double lambda_ = 0;
  std::unique_ptr<Multigrid> multigrid_;
  long iterations_ = 0;
};

}  // namespace

// The solver "auto" picks, with the predicted factor: Cholesky when the factor
// has at most max_factor_nnz entries and one factorisation at most
// max_factor_flops operations. Above 20,000 nodes a ball of 20,000 nodes is
// analysed first and its counts scaled up as on a planar graph (nnz as
// n^1.2, work as n^1.5); a graph whose scaled ball is already over a limit
// by more than `ball_margin` goes to the conjugate gradient without the
// (then slow) ordering of the whole graph. The scaled ball is only a rough
// guide: on a random geometric graph of a million nodes it puts the factor
// at 1.6 times its size, on a grid of a million nodes the work at 0.4 times
// its amount; so within the margin the whole graph decides. That analysis,
// with the count capped at max_factor_nnz, is the one the factorisation
// then uses.
SolverChoice choose_solver(const SpMat& A, const Controls& c) {
  SolverChoice out;
  const double n = static_cast<double>(A.cols());
  const double m = 20000;
  const double ball_margin = 2;
  if (c.solver != SolverKind::cholesky && n > m) {
    const double r = n / m;
    const Symbolic b = analyse_pattern(ball_pattern(A, static_cast<int>(m)),
                                       ball_margin * c.max_factor_nnz / std::pow(r, 1.2));
    if (!b.complete || b.factor_nnz * std::pow(r, 1.2) > ball_margin * c.max_factor_nnz ||
        b.factor_flops * std::pow(r, 1.5) > ball_margin * c.max_factor_flops) {
      out.solver = SolverKind::cg;
      out.sampled = true;
      out.symbolic.factor_nnz = b.complete ? b.factor_nnz * std::pow(r, 1.2) : NA_REAL;
      out.symbolic.factor_flops = b.complete ? b.factor_flops * std::pow(r, 1.5) : NA_REAL;
      return out;
    }
  }
  const double budget = c.solver == SolverKind::cholesky ? std::numeric_limits<double>::infinity()
                                                         : c.max_factor_nnz;
  out.symbolic = analyse_pattern(A, budget);
  const bool fits = out.symbolic.complete && out.symbolic.factor_flops <= c.max_factor_flops;
  out.solver = c.solver == SolverKind::cholesky || fits ? SolverKind::cholesky : SolverKind::cg;
  if (!out.symbolic.complete) out.symbolic.factor_flops = NA_REAL;
  return out;
}

SolverAnalysis::SolverAnalysis(const SpMat& L, const Controls& c, SolverChoice made)
    : outer(L.outerIndexPtr(), L.outerIndexPtr() + L.cols() + 1),
      inner(L.innerIndexPtr(), L.innerIndexPtr() + L.nonZeros()),
      solver(c.solver),
      max_factor_nnz(c.max_factor_nnz),
      max_factor_flops(c.max_factor_flops),
      choice(std::move(made)) {
  if (choice.solver == SolverKind::cholesky)
    cholesky = std::make_shared<const CholeskyStructure>(L, choice.symbolic);
}

bool SolverAnalysis::serves(const SpMat& L, const Controls& c) const {
  if (!L.isCompressed() || c.solver != solver || c.max_factor_nnz != max_factor_nnz ||
      c.max_factor_flops != max_factor_flops || static_cast<size_t>(L.cols()) + 1 != outer.size() ||
      static_cast<size_t>(L.nonZeros()) != inner.size())
    return false;
  return std::equal(outer.begin(), outer.end(), L.outerIndexPtr()) &&
         std::equal(inner.begin(), inner.end(), L.innerIndexPtr());
}

namespace {

SEXP analysis_tag() { return Rf_install("lomvara_solver_analysis"); }

void finalise_analysis(SEXP ptr) {
  delete static_cast<std::shared_ptr<const SolverAnalysis>*>(R_ExternalPtrAddr(ptr));
  R_ClearExternalPtr(ptr);
}

}  // namespace

SEXP wrap_analysis(const std::shared_ptr<const SolverAnalysis>& a) {
  if (!a) return R_NilValue;
  std::unique_ptr<std::shared_ptr<const SolverAnalysis>> held(
      new std::shared_ptr<const SolverAnalysis>(a));
  SEXP ptr = PROTECT(R_MakeExternalPtr(held.get(), analysis_tag(), R_NilValue));
  held.release();
  R_RegisterCFinalizerEx(ptr, finalise_analysis, TRUE);
  UNPROTECT(1);
  return ptr;
}

std::shared_ptr<const SolverAnalysis> unwrap_analysis(SEXP x) {
  if (Rf_isNull(x)) return nullptr;
  if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrTag(x) != analysis_tag())
    fail("control `analysis` must be NULL or an analysis returned by the sparse engine");
  const auto* held = static_cast<const std::shared_ptr<const SolverAnalysis>*>(R_ExternalPtrAddr(x));
  return held ? *held : nullptr;
}

// ===========================================================================
// The penalised system

PenalisedSystem::PenalisedSystem(const SpMat& L, const Controls& c)
    : L_(L), c_(c), tol_(c.cg_tol) {
  find_null_components();
  SolverChoice choice;
  if (c.solver == SolverKind::cg) {
    choice.solver = SolverKind::cg;
  } else if (c.analysis && c.analysis->serves(L, c)) {
    analysis_ = c.analysis;
    choice = analysis_->choice;
  } else {
    choice = choose_solver(L, c);
    // a ball's verdict is cheap to reach again; the whole graph's ordering is not
    if (!choice.sampled) analysis_ = std::make_shared<const SolverAnalysis>(L, c, choice);
  }
  kind_ = choice.solver;
  if (kind_ == SolverKind::cholesky) {
    std::shared_ptr<const CholeskyStructure> structure = analysis_ ? analysis_->cholesky : nullptr;
    if (!structure) structure = std::make_shared<const CholeskyStructure>(L, choice.symbolic);
    solver_.reset(new CholeskySolver(L, std::move(structure)));
  }
  else solver_.reset(new CgSolver(L, c));
  // Work in multiply-adds: a factorisation the sum of the squared column
  // counts, a solve with the factor four per entry of it, an iteration of
  // the diagonally preconditioned conjugate gradient (one product with A,
  // its vector updates and the indexing) about three per entry of L and five
  // per node, as measured on grids against the factorisation.
  may_switch_ = c.solver == SolverKind::automatic && kind_ == SolverKind::cholesky &&
                choice.symbolic.complete && std::isfinite(choice.symbolic.factor_flops) &&
                std::isfinite(choice.symbolic.factor_nnz);
  if (may_switch_) {
    factor_work_ = choice.symbolic.factor_flops;
    solve_work_ = 4 * choice.symbolic.factor_nnz;
    iteration_work_ = 3.0 * static_cast<double>(L.nonZeros()) + 5.0 * static_cast<double>(L.rows());
  }
}

// The conjugate gradient with the diagonal preconditioner M = diag(A) on A =
// lambda L + diag(d) (L positive semi-definite): the eigenvalues of M^-1 A
// lie at most at its largest absolute row sum over the diagonal (a bound on
// the spectral radius) and at least at 1 / c for any c with x'Mx <= c x'Ax,
// and with kappa = (largest) c the conjugate gradient reaches a relative
// residual tol within about sqrt(kappa) log(2 / tol) / 2 iterations. It is
// taken when that many iterations for every solve cost less than a
// factorisation and its solves: the work of those iterations is returned
// then, infinity otherwise (also where no bound is taken). The bound is
// deterministic, so the same system always takes the same solver.
//
// With every d_j > 0, A >= diag(d) gives c = max_j A_jj / d_j. Nodes without
// weight (held out of a fold, or without data) need L of the usual form
// (off-diagonal entries <= 0, row sums >= 0), for which x'Lx >= the sum over
// links of |L_ij| (x_i - x_j)^2, and each of them a weighted neighbour
// (level 1) or a level-1 neighbour (level 2); otherwise no bound is taken.
// A node h of mass m_h (its M_hh = lambda L_hh, plus what level-2 nodes put
// on it) spreads it over its neighbours k one level down in proportion to
// |L_hk| (sum W_h): with u^2 <= (1 + 1/t) (u - v)^2 + (1 + t) v^2,
//   m_h x_h^2 <= sum_k [m_h (1 + 1/t) / (lambda W_h)] lambda |L_hk| (x_h - x_k)^2
//                + sum_k (1 + t) m_h |L_hk| / W_h x_k^2,
// each link taken by one node, so that x'Mx <= max(a, b) x'Ax with a the
// largest (A_kk + the mass put on weighted node k) / d_k and b the largest
// m_h (1 + 1/t) / (lambda W_h). The bound is taken at the best of a few t.
double PenalisedSystem::diagonal_cg_work(double lambda, const Vec& d, int solves,
                                         double& iterations) const {
  constexpr double kNever = std::numeric_limits<double>::infinity();
  if (!may_switch_ || !(lambda >= 0)) return kNever;
  const int n = static_cast<int>(L_.rows());
  const int* outer = L_.outerIndexPtr();
  const int* inner = L_.innerIndexPtr();
  const double* val = L_.valuePtr();
  double hi = 0;
  bool usual = true;  // L of the usual form (checked on the way)
  std::vector<int> weightless;
  std::vector<double> diag_a(n);  // A_jj
  for (int j = 0; j < n; ++j) {
    double diag = d[j], off = 0, l_jj = 0, row = 0;
    for (int k = outer[j]; k < outer[j + 1]; ++k) {
      row += val[k];
      if (inner[k] == j) {
        diag += lambda * val[k];
        l_jj = val[k];
      } else {
        off += std::abs(lambda * val[k]);
        if (val[k] > 0) usual = false;
      }
    }
    if (!(diag > 0) || !std::isfinite(diag) || !(d[j] >= 0)) return kNever;
    hi = std::max(hi, (diag + off) / diag);
    diag_a[j] = diag;
    if (row < -1e-12 * l_jj) usual = false;
    if (!(d[j] > 0)) weightless.push_back(j);
  }
  double lo = std::numeric_limits<double>::infinity();
  if (weightless.empty()) {
    for (int j = 0; j < n; ++j) lo = std::min(lo, d[j] / diag_a[j]);
  } else {
    if (!usual) return kNever;
    // levels: 1 with a weighted neighbour, 2 with a level-1 one; W the sum
    // of |L_hk| over the neighbours one level down
    std::vector<char> level(n, 0);
    std::vector<double> down(n, 0.0);
    for (const int h : weightless) {
      for (int k = outer[h]; k < outer[h + 1]; ++k)
        if (inner[k] != h && d[inner[k]] > 0) down[h] -= val[k];
      if (down[h] > 0) level[h] = 1;
    }
    std::vector<int> second;
    for (const int h : weightless) {
      if (level[h] == 1) continue;
      for (int k = outer[h]; k < outer[h + 1]; ++k)
        if (inner[k] != h && level[inner[k]] == 1) down[h] -= val[k];
      if (!(down[h] > 0)) return kNever;
      level[h] = 2;
      second.push_back(h);
    }
    std::vector<double> mass(n), lean(n);
    double best = 0;
    for (const double t : {0.5, 1.0, 2.0, 4.0, 8.0}) {
      double b = 0;
      for (const int h : weightless) mass[h] = diag_a[h] - d[h];  // lambda L_hh
      std::fill(lean.begin(), lean.end(), 0.0);
      for (const int g : second) {
        b = std::max(b, mass[g] * (1 + 1 / t) / (lambda * down[g]));
        for (int k = outer[g]; k < outer[g + 1]; ++k)
          if (inner[k] != g && level[inner[k]] == 1)
            mass[inner[k]] += (1 + t) * mass[g] * (-val[k]) / down[g];
      }
      for (const int h : weightless) {
        if (level[h] != 1) continue;
        b = std::max(b, mass[h] * (1 + 1 / t) / (lambda * down[h]));
        for (int k = outer[h]; k < outer[h + 1]; ++k)
          if (inner[k] != h && d[inner[k]] > 0)
            lean[inner[k]] += (1 + t) * mass[h] * (-val[k]) / down[h];
      }
      double lo_t = b > 0 ? 1 / b : std::numeric_limits<double>::infinity();
      for (int j = 0; j < n; ++j)
        if (d[j] > 0) lo_t = std::min(lo_t, d[j] / (diag_a[j] + lean[j]));
      best = std::max(best, lo_t);
    }
    lo = best;
  }
  if (!(lo > 0) || !std::isfinite(lo)) return kNever;
  iterations = 0.5 * std::sqrt(hi / lo) * std::log(2 / c_.cg_tol);
  const double cg = solves * iterations * iteration_work_;
  const double direct = factor_work_ + solves * solve_work_;
  return cg < direct ? cg : kNever;
}

void PenalisedSystem::set(double lambda, const Vec& d, int solves, int forms) {
  check_singular(lambda, d);
  lambda_ = lambda;
  d_ = d;
  if (window_) {
    const int j = window_->index_of(lambda);
    if (j >= 0 && j >= window_at_ && d.size() == window_->d().size() && d == window_->d()) {
      window_at_ = j;
      use_cg_ = false;
      if (forms_only_) solver_->set(lambda, d);
      return;
    }
    close_window();
  }
  use_cg_ = false;
  if (factorise_every_) {
    solver_->set(lambda, d);
    return;
  }
  // (on a system the conjugate gradient solves neither the diagonal one nor
  // a run of lambdas applies: both need a factorisation to fall back on).
  // The diagonal conjugate gradient takes this lambda where it is cheaper
  // than a factorisation and than this lambda's share of a run from here.
  double iterations = 0;
  const double cg_work = diagonal_cg_work(lambda, d, std::max(1, solves), iterations);
  if (open_window(lambda, d, std::max(1, solves), std::max(0, std::min(forms, solves - 1)),
                  cg_work))
    return;
  use_cg_ = std::isfinite(cg_work);
  if (!use_cg_) {
    solver_->set(lambda, d);
    return;
  }
  if (!diagonal_cg_) {
    Controls jc = c_;
    jc.preconditioner = Preconditioner::jacobi;
    diagonal_cg_.reset(new CgSolver(L_, jc));
  }
  diagonal_cg_->set(lambda, d);
  // a solve far beyond its bound goes to the factorisation
  diagonal_cg_->set_max_iterations(
      static_cast<int>(std::min<double>(c_.cg_max_iter, 3 * iterations + 20)));
}

// A run of planned lambdas from this one on, within a ratio `spread` of
// each other, is solved from one factorisation at their geometric centre
// lambda0 when the work model of diagonal_cg_work() finds that the
// cheaper than a factorisation at each; the diagonal conjugate gradient keeps
// the lambdas (this one, `cg_work`, or the run's last ones, the smallest)
// where its work is below their share of the run's. Each shifted
// system then has a condition number kappa of at most sqrt(spread) in the
// factor's inner product, and the Lanczos process reaches a relative
// residual tol within log(2 / tol) / log(1 / rho) steps, rho = (sqrt(kappa)
// - 1) / (sqrt(kappa) + 1), each a solve with the factor and a product with
// L (a quadratic form, at rho^2 per step, in about half as many), against a
// factorisation and the solves at each lambda. The widest spread is taken
// whose Lanczos bases (one vector per step and right-hand side that needs
// its solution) fit in three times the factor's entries, or 64 vectors (as
// many as the intercepts of 64 lambdas) if that is more, and in 256 MB.
bool PenalisedSystem::open_window(double lambda, const Vec& d, int solves, int forms,
                                  double cg_work) {
  constexpr int kMaxLambdas = 24;
  constexpr double kSpreads[] = {81, 36, 16, 9};
  // 256 MB: on a 1e6-node random geometric graph the runs' bases added
  // 600 MB to the path, and their steps, bound by memory, gained nothing
  // measurable against the factorisations' dense kernels
  constexpr double kMaxBasisDoubles = 33554432;
  if (!may_switch_ || plan_.empty() || !(lambda > 0) || !std::isfinite(lambda)) return false;
  const size_t at = static_cast<size_t>(std::find(plan_.begin(), plan_.end(), lambda) - plan_.begin());
  if (at == plan_.size()) return false;
  // the diagonal conjugate gradient's work at the planned lambdas, found
  // once for this d
  if (plan_d_.size() != d.size() || plan_d_ != d) {
    plan_d_ = d;
    plan_cg_work_.assign(plan_.size(), std::numeric_limits<double>::quiet_NaN());
  }
  // the longest run within the widest spread, with the diagonal conjugate
  // gradient's work at each; the narrower spreads take its first lambdas
  std::vector<double> run, run_cg;
  double lo = lambda, hi = lambda, iterations = 0;
  for (size_t i = at; i < plan_.size() && static_cast<int>(run.size()) < kMaxLambdas; ++i) {
    const double l = plan_[i];
    if (!(l > 0) || !std::isfinite(l)) break;
    if (std::max(hi, l) / std::min(lo, l) > kSpreads[0]) break;
    if (i != at && std::isnan(plan_cg_work_[i]))
      plan_cg_work_[i] = diagonal_cg_work(l, d, solves, iterations);
    lo = std::min(lo, l);
    hi = std::max(hi, l);
    run.push_back(l);
    run_cg.push_back(i == at ? cg_work : plan_cg_work_[i]);
  }
  const double m = static_cast<double>(L_.rows());
  const double max_basis = std::min(std::max(64.0, 3 * factor_nnz() / m), kMaxBasisDoubles / m);
  const double step_work = solve_work_ + iteration_work_;
  // the smallest and largest of the run's first n lambdas
  auto span = [&](size_t n) {
    return std::minmax_element(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(n));
  };
  // the work of a run of the first n lambdas, and its steps
  auto run_work = [&](size_t n, double& steps) {
    const auto ends = span(n);
    const double kappa = std::sqrt(*ends.second / *ends.first);
    const double rho = (std::sqrt(kappa) - 1) / (std::sqrt(kappa) + 1);
    steps = 1 + std::log(2 / tol_) / std::log(1 / std::max(rho, 1e-3));
    // a quadratic form converges at rho^2 per step, to its tolerance 1e-6
    const double form_steps = 1 + std::log(2e6) / std::log(1 / std::max(rho * rho, 1e-6));
    // and at each lambda every solution assembled from its basis and its
    // residual checked (a product with L)
    return factor_work_ + (solves - forms) * steps * step_work + forms * form_steps * step_work +
           static_cast<double>(n) * (solves - forms) *
               (iteration_work_ + steps * static_cast<double>(L_.rows()));
  };
  for (const double spread : kSpreads) {
    lo = hi = lambda;
    size_t n = 0;
    while (n < run.size() && std::max(hi, run[n]) / std::min(lo, run[n]) <= spread) {
      lo = std::min(lo, run[n]);
      hi = std::max(hi, run[n]);
      ++n;
    }
    if (n < 3) return false;
    double steps = 0;
    double shifted = run_work(n, steps);
    // the last lambdas go to the diagonal conjugate gradient while it does
    // them for less than their share of the run (its work grows with lambda,
    // and the run's share as the run shortens)
    while (n >= 3 && run_cg[n - 1] < shifted / static_cast<double>(n)) shifted = run_work(--n, steps);
    if (n < 3 || cg_work < shifted / static_cast<double>(n)) return false;
    if ((solves - forms) * steps > max_basis) continue;
    const double direct = static_cast<double>(n) * (factor_work_ + solves * solve_work_);
    // what the model leaves out (the shifted recurrences, the bases' memory)
    // asks for a clear margin
    if (!(shifted < 2.0 / 3.0 * direct)) return false;
    const auto ends = span(n);
    const double lambda0 = std::sqrt(*ends.first * *ends.second);
    solver_->set(lambda0, d);
    // a run that does not converge within four times its bound (or the
    // conjugate gradients' cap) hands its lambdas back to the factorisation
    const int cap = std::min(c_.cg_max_iter, std::max(100, 4 * static_cast<int>(steps)));
    run.resize(n);
    window_.reset(new ShiftedSolves(L_, *solver_, d, lambda0, std::move(run), cap, max_basis));
    window_at_ = 0;
    return true;
  }
  return false;
}

// On a system solved by the conjugate gradient, the quadratic forms of the
// degrees of freedom's probes at every planned lambda from this one on come
// from one Lanczos process per probe in the inner product of diag(d): the
// shifted systems are I + lambda D^-1 L, and on networks without geometry
// (block models, random graphs), whose spectrum beyond the constant vector
// lies in a narrow band, a run costs about as many steps as one solve at the
// largest lambda. It is taken after the fit's own solves at that lambda, when
// the diagonal preconditioner has served them (networks with geometry move
// the conjugate gradient to the multigrid, and would need far more steps),
// with every d_j > 0 and within a factor 100 of each other. The solutions
// stay with the conjugate gradient at each lambda; a run that does not
// converge within 300 steps hands the probes back to it for the rest of the
// path.
bool PenalisedSystem::open_forms_window() {
  if (kind_ != SolverKind::cg || c_.solver != SolverKind::automatic || plan_.empty() ||
      solver_->multigrid() || !(lambda_ > 0) || !std::isfinite(lambda_) || d_.size() == 0 ||
      !(d_.minCoeff() > 0) || !(d_.maxCoeff() <= 100 * d_.minCoeff()))
    return false;
  const size_t at = static_cast<size_t>(std::find(plan_.begin(), plan_.end(), lambda_) - plan_.begin());
  std::vector<double> run;
  for (size_t i = at; i < plan_.size(); ++i) {
    if (!(plan_[i] > 0) || !std::isfinite(plan_[i])) break;
    run.push_back(plan_[i]);
  }
  if (run.size() < 3) return false;
  if (!diagonal_) diagonal_.reset(new DiagonalSolver);
  diagonal_->set(0, d_);
  window_.reset(new ShiftedSolves(L_, *diagonal_, d_, 0.0, std::move(run),
                                  std::min(c_.cg_max_iter, 300), 0));
  window_at_ = 0;
  forms_only_ = true;
  return true;
}

// Back to one system at a time.
void PenalisedSystem::close_window() {
  if (window_) window_iterations_ += window_->iterations();
  window_.reset();
  window_at_ = -1;
  forms_only_ = false;
}

// A lambda of the window whose shifted solves failed is factorised itself,
// and so is every lambda after it.
void PenalisedSystem::leave_window() {
  const bool factorised = !forms_only_;
  close_window();
  plan_.clear();
  if (factorised) solver_->set(lambda_, d_);
}

bool PenalisedSystem::factor_trace(const Vec& D, double& out) {
  if (kind_ != SolverKind::cholesky) return false;
  if (window_at_ >= 0) leave_window();
  if (use_cg_) factorise_instead();
  out = log_determinant_derivative(0.0, D);
  return std::isfinite(out);
}

bool PenalisedSystem::quadratic_forms(const Mat& B, Vec& q) {
  if (window_at_ < 0 && !open_forms_window()) return false;
  if (window_->quadratic_forms(window_at_, B, q, std::min(1e-6, tol_))) return true;
  leave_window();
  return false;
}

void PenalisedSystem::set_cg_tolerance(double tol) {
  tol_ = tol;
  solver_->set_tolerance(tol);
  if (diagonal_cg_) diagonal_cg_->set_tolerance(tol);
}

// A conjugate gradient that misses its tolerance (the bound was not met)
// hands the system to the factorisation.
void PenalisedSystem::factorise_instead() {
  use_cg_ = false;
  solver_->set(lambda_, d_);
}

// run(solver) on the solver of the system set up last: the diagonal CG,
// and the factorisation should that miss its tolerance.
void PenalisedSystem::run_solver(const std::function<void(LinearSolver&)>& run) {
  if (use_cg_) {
    try {
      run(*diagonal_cg_);
      return;
    } catch (const FitFailure&) {
      factorise_instead();
    }
  }
  run(*solver_);
}

// X = A^-1 B from the run of lambdas where it gives solutions; false (the
// run left, this lambda factorised) when it has none or fails. B is taken as
// a matrix only inside a run.
template <class Rhs>
bool PenalisedSystem::window_solve(const Rhs& B, Mat& X) {
  if (window_at_ < 0 || forms_only_) return false;
  if (window_->solve(window_at_, B, X, tol_) && X.allFinite()) return true;
  leave_window();
  return false;
}

void PenalisedSystem::solve(const Vec& b, Vec& x) {
  Mat X;
  if (window_solve(b, X)) {
    x = X.col(0);
    return;
  }
  run_solver([&](LinearSolver& s) { s.solve(b, x); });
  if (!x.allFinite()) singular_system();
}

void PenalisedSystem::solve_block(const Mat& B, Mat& X) {
  if (window_solve(B, X)) return;
  run_solver([&](LinearSolver& s) { s.solve_block(B, X); });
  if (!X.allFinite()) singular_system();
}

bool PenalisedSystem::solve_forms(const Mat& B, Mat& X, Vec& q) {
  if (window_at_ >= 0) return false;
  bool done = false;
  run_solver([&](LinearSolver& s) { done = s.solve_forms(B, X, q); });
  if (done && (!X.allFinite() || !q.allFinite())) singular_system();
  return done;
}

// Parts of the network (linked through non-zero entries of L) on which L
// has the constant vector in its null space, as a Laplacian has on every
// connected part. lambda L + diag(d) is then exactly singular when d is zero
// on all of such a part; rounding would hide this from the factorisation
// (a tiny pivot instead of a zero one) and the conjugate gradient would
// converge to one of many solutions, so it is tested directly.
void PenalisedSystem::find_null_components() {
  const int n = static_cast<int>(L_.rows());
  std::vector<int> root(n);
  std::iota(root.begin(), root.end(), 0);
  auto find = [&](int i) {
    while (root[i] != i) i = root[i] = root[root[i]];
    return i;
  };
  const int* outer = L_.outerIndexPtr();
  const int* inner = L_.innerIndexPtr();
  const double* val = L_.valuePtr();
  const int last = static_cast<int>(L_.nonZeros()) - 1;
  double scale = 0.0;
  for (int k = 0; k <= last; ++k) scale = std::max(scale, std::abs(val[k]));
  // L is symmetric: each link is joined once, from its column below the
  // diagonal, and the row sums are the column sums
  std::vector<double> row_sum(n, 0.0);
  for (int j = 0; j < n; ++j) {
    double sum = 0.0;
    for (int k = outer[j]; k < outer[j + 1]; ++k) {
      prefetch(&root[inner[std::min(k + kPrefetchAhead, last)]]);
      sum += val[k];
      if (inner[k] > j && val[k] != 0) {
        const int a = find(j), b = find(inner[k]);
        if (a != b) root[a] = b;
      }
    }
    row_sum[j] = sum;
  }
  component_.resize(n);
  for (int j = 0; j < n; ++j) component_[j] = find(j);
  null_part_.assign(n, 1);
  row_sums_.assign(n, 0.0);
  for (int i = 0; i < n; ++i) {
    if (std::abs(row_sum[i]) > 1e-12 * std::max(scale, 1.0)) null_part_[component_[i]] = 0;
    row_sums_[component_[i]] += std::abs(row_sum[i]);
  }
}

// d holds the node weights plus the ridge: a part with the constant null
// vector needs some d > 0 on it, and with lambda = 0 every node does.
void PenalisedSystem::check_singular(double lambda, const Vec& d) const {
  const int n = static_cast<int>(d.size());
  if (lambda == 0) {
    for (int i = 0; i < n; ++i)
      if (!(d[i] > 0)) singular_system();
    return;
  }
  std::vector<char> weighted(n, 0);
  for (int i = 0; i < n; ++i)
    if (d[i] != 0) weighted[component_[i]] = 1;
  for (int i = 0; i < n; ++i)
    if (component_[i] == i && null_part_[i] && !weighted[i]) singular_system();
}

}  // namespace sparse_engine
