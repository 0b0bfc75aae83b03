#' Plots of a network-penalised fit
#'
#' Coefficient paths in the manner of \code{glmnet} (the covariate
#' coefficients or the node intercepts along the lambda path), or a picture
#' of the network with every node coloured by its fitted intercept at one
#' lambda.
#'
#' @param x a \code{"lomvara"} fit; for the paths, one with more than one
#'   lambda.
#' @param what \code{"covariates"} (the covariate coefficients, the default
#'   when the fit has covariates), \code{"intercepts"} (the node intercepts
#'   of the observed nodes, the default otherwise) or \code{"network"}.
#' @param xvar what the paths are drawn against: \code{"lambda"}
#'   (\eqn{\log \lambda}), \code{"norm"} (the L1 norm of the covariate
#'   coefficients, or for \code{what = "intercepts"} of the intercepts'
#'   deviations from their mean over the observed nodes), \code{"dev"} (the
#'   fraction of the deviance explained) or \code{"df"} (the effective
#'   degrees of freedom). Paths only.
#' @param label for the paths: whether to label the lines at their least
#'   penalised end (the covariates, or the five nodes whose intercepts move
#'   most along the path); default \code{TRUE}. For the network: \code{TRUE},
#'   \code{FALSE}, a vector of one label per node, or \code{NULL} (the
#'   default) for node names on networks of at most 60 nodes.
#' @param label_nodes for \code{what = "intercepts"}: nodes whose intercept
#'   paths are labelled (and highlighted) in place of those that move most;
#'   nodes without an observation named here get their path drawn too.
#' @param s for \code{what = "network"}: the lambda value of the fit's path at
#'   which the intercepts are drawn; needed when the path has more than one.
#' @param coords for \code{what = "network"}: node positions, a numeric matrix
#'   or data frame with two columns and one row per node, matched to the nodes
#'   by its row names when it has them (for spatial data, say).
#' @param layout for \code{what = "network"} without \code{coords}:
#'   \code{"igraph"} (a force-directed layout by \pkg{igraph}, drawn with a
#'   fixed seed so that the picture is reproducible), \code{"spectral"} (the
#'   built-in layout, from the network's degree-normalised Laplacian
#'   eigenvectors, each connected component on its own), a function that
#'   takes an \pkg{igraph} graph and returns coordinates (such as
#'   \code{igraph::layout_with_kk}), or \code{NULL}: igraph when installed,
#'   else spectral.
#' @param ... graphical parameters. For the paths they go to
#'   \code{\link[graphics]{matplot}}; for the network these are used:
#'   \code{col} (the colours of the scale from low to high, interpolated;
#'   default a blue-red diverging palette), \code{cex} (scales the nodes),
#'   \code{lwd} (scales the edges), and \code{main}, \code{sub} and the
#'   other arguments of \code{\link[graphics]{title}}. An argument that is
#'   neither an argument of this method nor a graphical parameter is an
#'   error, and so is one that the plot asked for does not use.
#'
#' @details In the network picture the colour scale is centred on the common
#'   level of the intercepts, their mean over the observed nodes, and runs
#'   over the largest deviation from it either way: blue below, red above,
#'   with equal deviations equally strong. Observed nodes are circles, nodes
#'   without an observation (whose intercepts the penalty interpolates, see
#'   \code{\link{predict.lomvara}}) squares; edges are drawn in light grey,
#'   wider for larger weights.
#'
#'   On the \eqn{\log \lambda} axis a fit at \eqn{\lambda = 0} is drawn at the
#'   left edge, past a break in the axis, at a tick labelled
#'   \eqn{\lambda = 0}. The axis at the top gives the effective degrees of
#'   freedom along the path.
#'
#' @return For the paths \code{x}, invisibly. For the network, invisibly, a
#'   data frame with one row per node: \code{node}, the coordinates \code{x}
#'   and \code{y} as drawn, \code{intercept}, \code{colour} and
#'   \code{observed}; its attribute \code{"scale"} holds the \code{centre}
#'   and the \code{limits} of the colour scale and the colours (\code{ramp})
#'   from low to high.
#' @seealso \code{\link{plot.cv_lomvara}}
#' @examples
#' fit <- lomvara(y ~ x1 + x2, data = karate_sim, network = karate,
#'                node = "node", nlambda = 20)
#' plot(fit)
#' plot(fit, xvar = "df")
#' plot(fit, what = "intercepts", label_nodes = c("1", "34"))
#' plot(fit, what = "network", s = fit$lambda[12], layout = "spectral")
#' @export
plot.lomvara <- function(x, what = c("covariates", "intercepts", "network"),
                         xvar = c("lambda", "norm", "dev", "df"), label = NULL,
                         label_nodes = NULL, s = NULL, coords = NULL, layout = NULL, ...) {
  p <- nrow(x$beta)
  what <- if (missing(what)) { if (p == 0L) "intercepts" else "covariates" }
          else check_choice(what, c("covariates", "intercepts", "network"), "what")
  given <- c(xvar = !missing(xvar), label_nodes = !is.null(label_nodes), s = !is.null(s),
             coords = !is.null(coords), layout = !is.null(layout))
  unused <- switch(what, network = c("xvar", "label_nodes"),
                   intercepts = c("s", "coords", "layout"),
                   covariates = c("s", "coords", "layout", "label_nodes"))
  refuse_unused(given[unused], what)

  if (what == "network") {
    dots <- check_plot_dots(list(...), network_dots(), "plot", what)
    return(invisible(plot_network(x, s, coords, layout, label, dots)))
  }
  dots <- check_plot_dots(list(...), path_dots(), "plot", what)
  xvar <- check_choice(xvar, c("lambda", "norm", "dev", "df"), "xvar")
  if (length(x$lambda) < 2L) stop_arg("x", "must be a fit with a path of lambda values to plot.")
  if (what == "covariates" && p == 0L) stop_arg("what", "is \"covariates\" but the fit has none.")
  label <- if (is.null(label)) TRUE else check_flag(label, "label")

  obs <- sort(unique(x$observed))
  if (what == "covariates") {
    coefs <- t(x$beta)
    marked <- if (label) seq_len(p) else integer()
    colour <- line_colours(p)
  } else {
    picked <- pick_label_nodes(x, label_nodes, label)
    rows <- union(obs, picked)
    coefs <- t(x$alpha[rows, , drop = FALSE])
    colnames(coefs) <- x$nodes[rows]
    marked <- match(picked, rows)
    colour <- rep("grey70", length(rows))
    colour[marked] <- line_colours(length(marked))
    # the highlighted lines are drawn last, over the grey ones
    ord <- c(setdiff(seq_along(rows), marked), marked)
    coefs <- coefs[, ord, drop = FALSE]
    colour <- colour[ord]
    marked <- match(marked, ord)
  }
  pos <- path_positions(x, xvar, what)
  ylab <- if (what == "covariates") "Coefficients" else "Node intercepts"
  draw_paths(pos, coefs, colour, marked, ylab, dots, x$df)
  invisible(x)
}

#' Cross-validation curve
#'
#' Plots the cross-validated loss along the lambda path with bars of one
#' standard error, and marks \code{lambda.min} and \code{lambda.1se} by
#' dotted vertical lines, as \code{glmnet} does.
#'
#' @param x a \code{"cv_lomvara"} object.
#' @param xvar what the loss is drawn against: \code{"lambda"} (\eqn{\log
#'   \lambda}), \code{"norm"}, \code{"dev"} or \code{"df"} of the fit to all
#'   data, as in \code{\link{plot.lomvara}}.
#' @param ... graphical parameters for \code{\link[graphics]{plot}}; an
#'   argument that is not one is an error.
#' @details A fit at \eqn{\lambda = 0} is drawn at the left edge of the
#'   \eqn{\log \lambda} axis, past a break in the axis. The axis at the top
#'   gives the effective degrees of freedom of the fit to all data.
#' @return \code{x}, invisibly.
#' @seealso \code{\link{cv_lomvara}}
#' @examples
#' cv <- cv_lomvara(y ~ x1 + x2, data = karate_sim, network = karate,
#'                  node = "node", nlambda = 15, foldid = rep(1:5, length.out = 34))
#' plot(cv)
#' plot(cv, xvar = "df")
#' @export
plot.cv_lomvara <- function(x, xvar = c("lambda", "norm", "dev", "df"), ...) {
  dots <- check_plot_dots(list(...), path_dots(), "plot", NULL)
  xvar <- check_choice(xvar, c("lambda", "norm", "dev", "df"), "xvar")
  fit <- x$lomvara.fit
  what <- if (nrow(fit$beta)) "covariates" else "intercepts"
  pos <- path_positions(fit, xvar, what)
  lo <- x$cvm - x$cvsd
  hi <- x$cvm + x$cvsd
  ylab <- if (is.character(x$name) && length(x$name) == 1L) x$name else "Cross-validated loss"
  args <- utils::modifyList(list(x = pos$x, y = x$cvm, ylim = range(lo, hi, na.rm = TRUE),
                                 pch = 20, col = "red", xlab = pos$xlab, ylab = ylab,
                                 xaxt = if (pos$has_zero) "n" else "s"), dots)
  do.call(graphics::plot, args)
  # error bars with caps drawn as segments: they stay silent when cvsd is 0
  cap <- 0.006 * diff(graphics::par("usr")[1:2])
  graphics::segments(pos$x, lo, pos$x, hi, col = "grey50")
  graphics::segments(pos$x - cap, c(lo, hi), pos$x + cap, c(lo, hi), col = "grey50")
  graphics::points(pos$x, x$cvm, pch = args$pch, col = args$col)
  graphics::abline(v = pos$x[match(c(x$lambda.min, x$lambda.1se), fit$lambda)], lty = 3)
  lambda_axes(pos, fit$df, args)
  invisible(x)
}

# Positions along the path for each xvar, with the axis label; on the log
# lambda axis a fit at lambda = 0 is put at the left edge.
path_positions <- function(fit, xvar, what) {
  lambda <- fit$lambda
  zero <- lambda == 0
  x <- switch(xvar,
    lambda = {
      ll <- log(lambda)
      pos <- ll[!zero]
      if (any(zero)) {
        gap <- if (length(pos) > 1L) max(0.12 * diff(range(pos)), 0.5) else 1
        ll[zero] <- if (length(pos)) min(pos) - gap else 0
      }
      ll
    },
    norm = if (what == "covariates") colSums(abs(fit$beta)) else {
      a <- fit$alpha[sort(unique(fit$observed)), , drop = FALSE]
      colSums(abs(sweep(a, 2L, colMeans(a))))
    },
    dev = fit$dev.ratio,
    df = fit$df
  )
  xlab <- switch(xvar, lambda = expression(log(lambda)),
                 norm = if (what == "covariates") "L1 norm" else "L1 norm of the intercepts' deviations",
                 dev = "Fraction of deviance explained", df = "Effective degrees of freedom")
  list(x = x, xlab = xlab, xvar = xvar, lambda = lambda,
       has_zero = xvar == "lambda" && any(zero), zero = zero & xvar == "lambda")
}

# The lines of a path plot, labels at the least penalised end, and the axes.
draw_paths <- function(pos, coefs, colour, marked, ylab, dots, df) {
  end <- which.min(pos$lambda)                       # least penalised fit
  left <- pos$x[end] <= min(pos$x)
  xr <- range(pos$x, na.rm = TRUE)
  xlim <- if (length(marked)) {
    room <- 0.14 * diff(xr)
    if (left) c(xr[1L] - room, xr[2L]) else c(xr[1L], xr[2L] + room)
  } else xr
  args <- utils::modifyList(list(x = pos$x, y = coefs, type = "l", lty = 1, col = colour,
                                 xlim = xlim, xlab = pos$xlab, ylab = ylab,
                                 xaxt = if (pos$has_zero) "n" else "s"), dots)
  do.call(graphics::matplot, args)
  graphics::abline(h = 0, lty = 3, col = "grey")
  if (pos$has_zero) {
    graphics::matpoints(pos$x[pos$zero], coefs[pos$zero, , drop = FALSE], pch = 19,
                        cex = 0.6, col = args$col)
  }
  if (length(marked)) {
    lab <- colnames(coefs)[marked]
    if (is.null(lab)) lab <- as.character(marked)
    cex <- 0.75
    yl <- spread_labels(coefs[end, marked], 1.4 * graphics::strheight("M", cex = cex))
    graphics::text(pos$x[end], yl, lab, pos = if (left) 2 else 4, cex = cex,
                   col = rep_len(args$col, ncol(coefs))[marked], offset = 0.3)
  }
  lambda_axes(pos, df, args)
}

# The bottom axis when it shows a fit at lambda = 0 (a break and a tick
# labelled lambda = 0), and the degrees of freedom along the top.
lambda_axes <- function(pos, df, args) {
  if (isFALSE(args$axes)) return(invisible())
  if (pos$has_zero) {
    x0 <- pos$x[pos$zero][1L]
    rest <- pos$x[!pos$zero]
    at <- if (length(rest)) pretty(range(rest)) else numeric()
    at <- at[at >= min(rest, Inf) - 1e-8 * abs(min(rest, 1)) & at <= max(rest, -Inf)]
    graphics::axis(1, at = at)
    graphics::axis(1, at = x0, labels = expression(lambda == 0))
    # a break in the axis between the fit at lambda = 0 and the others
    if (length(rest)) {
      usr <- graphics::par("usr")
      xb <- (x0 + min(rest)) / 2
      dx <- 0.008 * diff(usr[1:2])
      dy <- 0.02 * diff(usr[3:4])
      graphics::rect(xb - dx, usr[3] - dy, xb + dx, usr[3] + dy, col = "white",
                     border = NA, xpd = TRUE)
      graphics::segments(xb - dx + c(-dx, dx) / 2, usr[3] - dy, xb + dx + c(-dx, dx) / 2,
                         usr[3] + dy, xpd = TRUE)
    }
  }
  if (pos$xvar != "df") {
    # at the fits nearest to evenly spaced ticks, so that labels do not crowd
    # where the fits bunch up (near full deviance explained, say)
    ticks <- pretty(range(pos$x, na.rm = TRUE), n = 6)
    idx <- unique(vapply(ticks, function(t) which.min(abs(pos$x - t)), integer(1)))
    if (pos$has_zero) idx <- unique(c(which(pos$zero), idx))
    keep <- is.finite(df[idx])
    graphics::axis(3, at = pos$x[idx][keep], labels = format(round(df[idx][keep], 1)),
                   cex.axis = 0.75, tcl = -0.3, mgp = c(3, 0.4, 0))
    graphics::mtext("df", side = 3, line = 0.4, at = graphics::par("usr")[1L], adj = 1.4,
                    cex = 0.75)
  }
}

# Distinct colours for path lines (the Okabe-Ito colours that read well on
# white), recycled.
line_colours <- function(n) {
  rep_len(c("#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#56B4E9", "#000000"), n)
}

# Label heights at least `gap` apart, as close to the lines' ends as that
# allows.
spread_labels <- function(y, gap) {
  o <- order(y)
  z <- y[o]
  if (length(z) > 1L) {
    for (i in 2:length(z)) z[i] <- max(z[i], z[i - 1L] + gap)
    z <- z - (mean(z) - mean(y[o])) * (z - y[o] > 0)
    for (i in 2:length(z)) z[i] <- max(z[i], z[i - 1L] + gap)
  }
  out <- numeric(length(y))
  out[o] <- z
  out
}

# The nodes (positions among the nodes) whose intercept paths are labelled:
# those named in `label_nodes`, checked, or the five observed nodes whose
# intercepts move most (the widest range along the path).
pick_label_nodes <- function(fit, label_nodes, label) {
  if (is.null(label_nodes)) {
    if (!label) return(integer())
    obs <- sort(unique(fit$observed))
    move <- apply(fit$alpha[obs, , drop = FALSE], 1L, function(v) diff(range(v)))
    return(obs[utils::head(order(-move), min(5L, length(obs)))])
  }
  if (isFALSE(label)) stop_arg("label_nodes", "names nodes to label, but `label` is FALSE.")
  if (is.factor(label_nodes)) label_nodes <- as.character(label_nodes)
  if (!(is.character(label_nodes) || is.numeric(label_nodes)) || anyNA(label_nodes) ||
      !length(label_nodes)) {
    stop_arg("label_nodes", "must be a vector of node names.")
  }
  idx <- match(as.character(label_nodes), fit$nodes)
  if (anyNA(idx)) {
    stop_arg("label_nodes", "names nodes that are not in the network: ",
             paste(utils::head(as.character(label_nodes)[is.na(idx)], 5L), collapse = ", "), ".")
  }
  unique(idx)
}

plot_network <- function(fit, s, coords, layout, label, dots) {
  if (is.null(s)) {
    if (length(fit$lambda) != 1L) {
      stop_arg("s", "must be given: the lambda value (one of the fit's path of ",
               length(fit$lambda), ") at which to draw the intercepts.")
    }
    s <- fit$lambda
  }
  if (!is.numeric(s) || length(s) != 1L) stop_arg("s", "must be a single lambda value.")
  cf <- stats::coef(fit, s = s)
  value <- unname(cf[paste0("(Intercept):", fit$nodes)])
  observed <- seq_along(fit$nodes) %in% fit$observed
  xy <- network_coords(fit$laplacian, coords, layout)
  if (is.null(dots$main)) {
    dots$main <- as.expression(bquote("Node intercepts at " * lambda == .(format(signif(s, 3)))))
  }
  sc <- draw_network(fit$laplacian, xy, value, observed, label, dots)
  structure(data.frame(node = fit$nodes, x = xy[, 1L], y = xy[, 2L], intercept = value,
                       colour = sc$col, observed = observed, row.names = NULL),
            scale = sc[c("centre", "limits", "ramp")])
}

# Arguments given to a plot that does not use them.
refuse_unused <- function(given, what) {
  bad <- names(given)[given]
  if (length(bad)) {
    stop("plot(what = \"", what, "\") does not use ",
         paste0("`", bad, "`", collapse = ", "), ".", call. = FALSE)
  }
}

# Graphical parameters that the path plots pass on to matplot / plot.
path_dots <- function() {
  setdiff(c(names(formals(graphics::plot.default)), names(graphics::par(no.readonly = TRUE)),
            "lend", "ljoin"), c("x", "y", "..."))
}

network_dots <- function() {
  c("col", "cex", "lwd", setdiff(names(formals(graphics::title)), "..."),
    "cex.main", "col.main", "font.main", "cex.sub", "col.sub", "font.sub", "family")
}

# The `...` of a plot method: every entry named and one that the plot uses.
check_plot_dots <- function(dots, allowed, fn, what) {
  nm <- names(dots)
  if (is.null(nm)) nm <- rep("", length(dots))
  if (any(!nzchar(nm))) {
    stop(fn, "() takes no unnamed arguments beyond `x`: name the graphical parameters.",
         call. = FALSE)
  }
  bad <- setdiff(nm, allowed)
  if (length(bad)) {
    stop("unknown argument", if (length(bad) > 1L) "s", " to ", fn, "()",
         if (!is.null(what)) paste0(" with what = \"", what, "\""), ": ",
         paste0("`", bad, "`", collapse = ", "),
         if (identical(what, "network")) " (the network picture uses col, cex, lwd and the arguments of title())"
         else " (not a graphical parameter)", ".", call. = FALSE)
  }
  dots
}
