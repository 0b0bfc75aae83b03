# Fuzz cases for the exported R functions and the S3 methods of the fits,
# sourced by tools/fuzz.R. Every function gets one or more valid baseline
# calls on a tiny network; each argument of each baseline is then replaced in
# turn by every value of `pool` (a subset of the harness's universal values)
# and by variants derived from the valid value.

interface_cases <- function(add_case, universal, exports) {
  ns <- asNamespace("lomvara")

  # -- fixtures: a 6-node network (a cycle), one observation per node --------
  A <- matrix(0, 6, 6)
  A[cbind(1:5, 2:6)] <- 1
  A[1, 6] <- 1
  A <- A + t(A)
  dimnames(A) <- list(letters[1:6], letters[1:6])
  d <- data.frame(node = letters[1:6], x1 = c(0.3, -1, 0.5, 2, -0.2, 0.1),
                  y = c(1, 0.2, -0.5, 1.4, 0.3, 0), case = c(0, 1, 1, 0, 1, 0),
                  time = c(3, 1, 4, 1.5, 5, 9), status = c(1, 1, 0, 1, 1, 0))
  X <- cbind(x1 = d$x1)
  surv <- cbind(time = d$time, status = d$status)
  edges <- cbind(c("a", "b", "c"), c("b", "c", "d"))
  fit_of <- function(...) suppressWarnings(lomvara::lomvara(...))
  fits <- list(
    gaussian = fit_of(y ~ x1, data = d, network = A, node = "node", lambda = c(2, 1)),
    binomial = fit_of(X, d$case, network = A, node = d$node, family = "binomial", lambda = c(2, 1)),
    cox = fit_of(X, surv, network = A, node = d$node, family = "cox", lambda = c(2, 1)),
    nox = fit_of(NULL, d$y, network = A, node = d$node, lambda = c(2, 1))
  )
  cv <- suppressWarnings(lomvara::cv_lomvara(X, d$y, network = A, node = d$node,
                                             lambda = c(2, 1), foldid = rep(1:3, 2)))

  # -- baselines: target, namespace of the function, arguments ---------------
  b <- list()
  base <- function(target, args, ns = "lomvara", allow = "", label = "") {
    b[[length(b) + 1L]] <<- list(target = target, ns = ns, args = args, allow = allow,
                                 label = label)
  }
  base("network_laplacian", list(network = A, nodes = NULL), label = "adjacency")
  base("network_laplacian", list(network = edges, nodes = letters[1:5]), label = "edge list")
  base("network_laplacian", list(network = Matrix::Matrix(A, sparse = TRUE)), label = "sparse")
  # the other representations of a network, and directed ones made symmetric
  ring <- list(c(2L, 6L), c(1L, 3L), c(2L, 4L), c(3L, 5L), c(4L, 6L), c(1L, 5L))
  nb <- structure(ring, class = "nb", region.id = letters[1:6])
  listw <- structure(list(style = "W", neighbours = nb, weights = lapply(ring, function(v) c(0.5, 0.5))),
                     class = c("listw", "nb"))
  sgbp <- structure(lapply(seq_along(ring), function(k) sort(c(k, ring[[k]]))), class = "sgbp",
                    region.id = letters[1:6], ncol = 6L, predicate = "intersects")
  sq <- function(x) cbind(c(x, x + 1, x + 1, x), c(0, 0, 1, 1))
  polys <- list(a = sq(0), b = sq(1), c = rbind(sq(2), NA, sq(5)), d = sq(3))
  directed <- A
  directed[1, 2] <- 0
  base("network_laplacian", list(network = data.frame(weight = c(2, 1, 1), from = c("a", "b", "c"),
                                                      to = c("b", "c", "d"), note = "x"),
                                 nodes = letters[1:5], symmetrize = "none"), label = "named edge list")
  base("network_laplacian", list(network = directed, nodes = letters[6:1], symmetrize = "max"),
       label = "directed adjacency")
  for (nm in c("nb", "listw", "sgbp", "polys")) {
    base("network_laplacian", list(network = get(nm), nodes = NULL, symmetrize = "none"), label = nm)
  }
  xy <- cbind(c(0, 1, 2, 0, 1, 2), c(0, 0, 0, 1, 1, 1.5))
  base("knn_network", list(coords = xy, k = 2, symmetrize = "max"))
  base("distance_network", list(coords = xy, radius = 1.2))
  for (fam in c("gaussian", "binomial", "cox")) {
    f <- switch(fam, gaussian = y ~ x1, binomial = case ~ x1, cox = Surv(time, status) ~ x1)
    base("lomvara", list(x = f, data = d, network = A, node = "node", family = fam, lambda = 1),
         label = paste("formula", fam))
    yy <- switch(fam, gaussian = d$y, binomial = d$case, cox = surv)
    args <- list(x = X, y = yy, network = A, node = d$node, family = fam,
                 weights = if (fam == "gaussian") rep(1, 6), lambda = c(2, 1), nlambda = 5L,
                 lambda.min.ratio = 0.01, ridge = NULL, engine = "auto",
                 control = lomvara::lomvara_control())
    base("lomvara", args, label = paste("matrix", fam))
    base("cv_lomvara", list(x = X, y = yy, network = A, node = d$node, family = fam,
                            lambda = c(2, 1), nfolds = 3L, foldid = rep(1:2, 3),
                            type.measure = "default", progress = FALSE),
         allow = "progress", label = fam)
  }
  # the sparse engine, through the same functions: every family by formula
  # and by matrix, cross-validation, and control lists that pick its solver
  # (through lomvara_control() when that takes one, else forged)
  has_solver <- "solver" %in% names(formals(lomvara::lomvara_control))
  sparse_controls <- if (has_solver) {
    list(cholesky = lomvara::lomvara_control(solver = "cholesky"),
         cg = lomvara::lomvara_control(solver = "cg"))
  } else {
    list(default = lomvara::lomvara_control())
  }
  for (fam in c("gaussian", "binomial", "cox")) {
    f <- switch(fam, gaussian = y ~ x1, binomial = case ~ x1, cox = Surv(time, status) ~ x1)
    yy <- switch(fam, gaussian = d$y, binomial = d$case, cox = surv)
    base("lomvara", list(x = f, data = d, network = A, node = "node", family = fam, lambda = 1,
                         engine = "sparse"), label = paste("formula", fam, "sparse"))
    for (s in names(sparse_controls)) {
      base("lomvara", list(x = X, y = yy, network = A, node = d$node, family = fam,
                           weights = if (fam == "gaussian") rep(1, 6), lambda = c(2, 1),
                           ridge = NULL, engine = "sparse", control = sparse_controls[[s]]),
           label = paste("matrix", fam, "sparse", s))
    }
    base("cv_lomvara", list(x = X, y = yy, network = A, node = d$node, family = fam,
                            lambda = c(2, 1), foldid = rep(1:2, 3), progress = FALSE,
                            engine = "sparse"),
         allow = "progress", label = paste(fam, "sparse"))
  }
  sparse_fit <- fit_of(X, d$case, network = A, node = d$node, family = "binomial",
                       lambda = c(2, 1), engine = "sparse")
  base("predict", list(object = sparse_fit, newx = X[1:2, , drop = FALSE], node = c("a", "z"),
                       newlinks = data.frame(from = "z", to = c("a", "b")), s = 1, type = "link"),
       ns = "stats", label = "sparse fit, new node")
  base("coef", list(object = sparse_fit, s = 1), ns = "stats", label = "sparse fit")

  base("lomvara_control", list(tol = 1e-8, max_iter = 100, verbose = FALSE, score_tol = 1e-5))
  base("predict", list(object = fits$gaussian, newdata = d[1:2, ], node = "node", s = 1,
                       type = "response"), ns = "stats", label = "formula fit")
  base("predict", list(object = fits$binomial, newx = X[1:2, , drop = FALSE], node = c("a", "z"),
                       newlinks = data.frame(from = "z", to = c("a", "b")), s = 1, type = "link"),
       ns = "stats", label = "new node")
  base("predict", list(object = cv, newx = X[1:2, , drop = FALSE], node = c("a", "b"),
                       s = "lambda.min"), ns = "stats", label = "cross-validation")
  for (fam in names(fits)) {
    f <- fits[[fam]]
    s1 <- f$lambda[1]
    base("coef", list(object = f, s = s1), ns = "stats", label = fam)
    base("fitted", list(object = f, s = s1), ns = "stats", label = fam)
    base("residuals", list(object = f, s = s1, type = if (fam == "cox") "martingale" else "deviance"),
         ns = "stats", label = fam)
    base("logLik", list(object = f, s = s1), ns = "stats", label = fam)
    base("deviance", list(object = f, s = s1), ns = "stats", label = fam)
    base("summary", list(object = f, s = s1), ns = "base", label = fam)
    base("plot", list(x = f, what = "intercepts", label = TRUE), ns = "base", label = fam)
    base("print", list(x = f, digits = 3), ns = "base", allow = "any", label = fam)
  }
  # standard errors and intervals at one lambda of the path, and lambda chosen
  # by the criteria (two rows per node, so that REML has an optimum)
  for (fam in c("gaussian", "binomial", "cox")) {
    f <- fits[[fam]]
    base("vcov", list(object = f, s = 1, freq = FALSE), ns = "stats", label = fam)
    base("confint", list(object = f, parm = "x1", level = 0.9, s = 1), ns = "stats", label = fam)
  }
  base("sigma", list(object = fits$gaussian, s = 1), ns = "stats", label = "gaussian")
  base("predict", list(object = fits$gaussian, newdata = d[1:2, ], node = "node", s = 1,
                       type = "response", se.fit = TRUE), ns = "stats", label = "standard errors")
  base("predict", list(object = sparse_fit, newx = X[1:2, , drop = FALSE], node = c("a", "z"),
                       newlinks = data.frame(from = "z", to = c("a", "b")), s = 1, type = "response",
                       se.fit = TRUE), ns = "stats", label = "standard errors, new node")
  d2 <- rbind(d, d)
  d2$y <- d2$y + rep(c(0.3, -0.3), each = 6)
  for (m in c("REML", "ML", "GCV")) {
    base("lomvara", list(x = y ~ x1, data = d2, network = A, node = "node", lambda = m),
         label = paste("lambda", m))
  }
  base("plot", list(x = fits$gaussian, what = "network", s = 2, layout = "spectral", label = TRUE),
       ns = "base", label = "network")
  base("plot", list(x = fits$gaussian, what = "network", s = 1, coords = cbind(1:6, (1:6)^2)),
       ns = "base", label = "network at coordinates")
  base("plot", list(x = fits$gaussian, what = "covariates", xvar = "df", label = FALSE),
       ns = "base", label = "paths by df")
  base("model.matrix", list(object = fits$gaussian), ns = "stats", label = "formula fit")
  base("coef", list(object = cv, s = "lambda.1se"), ns = "stats", label = "cross-validation")
  base("plot", list(x = cv), ns = "base", label = "cross-validation")
  base("print", list(x = cv), ns = "base", allow = "any", label = "cross-validation")

  # functions exported by the package that have no baseline here are fuzzed
  # without one (every argument from the pool, one at a time, none given else)
  covered <- unique(vapply(Filter(function(x) x$ns == "lomvara", b), `[[`, "", "target"))
  skip <- c("Surv")  # re-exported from survival
  for (fn in setdiff(exports, c(covered, skip))) {
    f <- getExportedValue("lomvara", fn)
    if (!is.function(f)) next
    fa <- setdiff(names(formals(f)), "...")
    base(fn, stats::setNames(vector("list", length(fa)), fa), label = "no baseline")
  }

  # -- values -----------------------------------------------------------------
  pool <- universal[c("NULL", "list()", "list(1)", "data.frame", "character 'a'", "character(0)",
                      "character matrix 3x3", "factor", "NA", "NA_real_", "NaN", "Inf", "-Inf",
                      "TRUE", "0", "-1", "2.9", "1e308", ".Machine$integer.max", "numeric(0)",
                      "c(1, 2)", "complex 1+2i", "raw 01", "matrix 0x0", "matrix 3x0",
                      "matrix 1x1", "matrix 3x3 NA", "logical matrix 3x3", "Matrix dgCMatrix",
                      "function", "environment", "formula", "matrix 0x70000", "matrix 70000x0")]

  derived <- function(v) {
    out <- list()
    if (inherits(v, c("nb", "sgbp", "listw"))) {
      # neighbour lists that claim their class but break its rules
      nbl <- if (inherits(v, "listw")) v$neighbours else v
      broken <- function(f) { u <- nbl; u <- f(u); if (inherits(v, "listw")) { w <- v; w$neighbours <- u; w } else u }
      out <- list("index out of range" = broken(function(u) { u[[1]] <- 99L; u }),
                  "NA index" = broken(function(u) { u[[1]] <- NA_integer_; u }),
                  "negative index" = broken(function(u) { u[[1]] <- -1L; u }),
                  "zero among neighbours" = broken(function(u) { u[[1]] <- c(0L, 2L); u }),
                  "character index" = broken(function(u) { u[[1]] <- "b"; u }),
                  "nested list" = broken(function(u) { u[[1]] <- list(2L); u }),
                  "region.id too short" = broken(function(u) { attr(u, "region.id") <- "a"; u }),
                  "region.id repeated" = broken(function(u) { attr(u, "region.id") <- rep("a", length(u)); u }),
                  "no nodes" = broken(function(u) u[0]), "unclassed" = unclass(v))
      if (inherits(v, "listw")) {
        set_first_weights <- function(w1) { u <- v; u$weights[[1]] <- w1; u }
        out[["weights too short"]] <- set_first_weights(1)
        out[["negative weight"]] <- set_first_weights(c(-1, 1))
        out[["NA weight"]] <- set_first_weights(c(NA, 1))
        out[["weights dropped"]] <- within_list(v, "weights")
        out[["style numeric"]] <- { u <- v; u$style <- 1; u }
      }
      if (inherits(v, "sgbp")) out[["other set"]] <- structure(v, ncol = 99L)
    } else if (is.list(v) && !is.object(v) && length(v) && all(vapply(v, is.matrix, TRUE))) {
      # polygon lists
      out <- list("one column" = lapply(v, function(p) p[, 1, drop = FALSE]),
                  "NA in one column" = { u <- v; u[[1]][1, 1] <- NA; u },
                  "Inf vertex" = { u <- v; u[[1]][1, 1] <- Inf; u },
                  "character matrix" = lapply(v, function(p) array(as.character(p), dim(p))),
                  "unnamed" = unname(v), "empty piece" = c(v, list(e = matrix(numeric(), 0, 2))),
                  "only NA rows" = c(v, list(e = matrix(NA_real_, 2, 2))))
    } else if (inherits(v, c("lomvara", "cv_lomvara"))) {
      out <- list("unclassed" = unclass(v), "coefficients dropped" = within_list(v, "alpha"),
                  "lambda dropped" = within_list(v, "lambda"), "other class" = if (inherits(v, "cv_lomvara")) fits$gaussian else cv)
    } else if (inherits(v, "lomvara_control")) {
      # objects that claim the class without coming from lomvara_control()
      forged <- function(...) { u <- v; for (nm in names(list(...))) u[nm] <- list(list(...)[[nm]]); u }
      out <- list("solver cg" = forged(solver = "cg"), "solver cholesky" = forged(solver = "cholesky"),
                  "solver unknown" = forged(solver = "qr"), "solver NA" = forged(solver = NA_character_),
                  "solver numeric" = forged(solver = 1), "two solvers" = forged(solver = c("cg", "cholesky")),
                  "tol NA" = forged(tol = NA_real_), "tol character" = forged(tol = "a"),
                  "max_iter 0" = forged(max_iter = 0), "max_iter huge" = forged(max_iter = 1e10),
                  "max_iter NA" = forged(max_iter = NA_integer_), "verbose NA" = forged(verbose = NA),
                  "score_tol negative" = forged(score_tol = -1), "unclassed" = unclass(v),
                  "empty" = structure(list(), class = "lomvara_control"))
    } else if (inherits(v, "formula")) {
      out <- list("unknown variable" = y ~ nosuch, "no response" = ~ x1,
                  "character covariate" = y ~ node, "two-sided dot" = y ~ .,
                  "response is a covariate" = x1 ~ y + x1, "wrong family response" = time ~ x1)
    } else if (is.data.frame(v)) {
      out <- list("no rows" = v[0, , drop = FALSE], "one row fewer" = v[-1, , drop = FALSE],
                  "first column dropped" = v[, -1, drop = FALSE], "as matrix" = as.matrix(v),
                  "NA in a column" = {u <- v; u[1, ncol(u)] <- NA; u},
                  "duplicated rows" = rbind(v, v))
    } else if (is.matrix(v) || methods::is(v, "Matrix")) {
      m <- as.matrix(v)
      out <- list("NA entry" = replace(m, 1, NA), "Inf entry" = replace(m, 1, Inf),
                  "transposed" = t(m), "one row fewer" = m[-1, , drop = FALSE],
                  "one column more" = cbind(m, m[, 1]), "dimnames dropped" = unname(m),
                  "negative entry" = replace(m, length(m), -1))
      if (nrow(m) == ncol(m)) {
        out[["asymmetric"]] <- replace(m, nrow(m) + 1L, 3)
        out[["non-square"]] <- m[, -1, drop = FALSE]
        out[["renamed nodes"]] <- structure(m, dimnames = list(toupper(rownames(m)), toupper(colnames(m))))
      }
    } else if (is.atomic(v) && length(v) > 1L) {
      out <- list("NA entry" = replace(v, 1, NA), "one fewer" = v[-1], "one more" = c(v, v[1]),
                  "reversed" = rev(v), "as factor" = factor(v), "duplicated" = c(v[1], v[-length(v)]))
      if (is.numeric(v)) out[["as character"]] <- as.character(v)
      if (is.numeric(v)) out[["negative entry"]] <- replace(v, 1, -1)
    } else if (is.character(v) && length(v) == 1L) {
      out <- list("unknown name" = "nosuch", "upper case" = toupper(v), "twice" = c(v, v))
    } else if (is.numeric(v) && length(v) == 1L) {
      out <- list("negated" = -v, "times 1e10" = v * 1e10, "NA" = NA_real_, "twice" = c(v, v),
                  "as character" = as.character(v))
    } else if (is.logical(v) && length(v) == 1L) {
      out <- list("NA" = NA, "twice" = c(v, v), "as number" = as.numeric(v))
    }
    out
  }
  within_list <- function(v, drop) { v[[drop]] <- NULL; v }

  for (bl in b) {
    allow <- bl$allow
    one <- function(args, label) {
      add_case(bl$target, args, paste0(if (nzchar(bl$label)) paste0("(", bl$label, ") "), label),
               type = "r", ns = bl$ns, allow = allow)
    }
    if (bl$label != "no baseline") one(bl$args, "valid baseline")
    for (a in names(bl$args)) {
      vals <- c(pool, derived(bl$args[[a]]))
      # the object of a generic from another package: other values only try
      # that package's own methods
      if (bl$ns != "lomvara" && a == names(bl$args)[1]) {
        vals <- c(pool[c("NULL", "list(1)", "character 'a'")], derived(bl$args[[a]]))
      }
      for (v in names(vals)) {
        args <- if (bl$label == "no baseline") list() else bl$args
        args[a] <- list(vals[[v]])
        one(args, paste0(a, " = ", v))
      }
    }
    one(list(), "no arguments")
    one(c(bl$args, list(bogus_argument = 1)), "an unknown argument")
  }
}
